// The crash-report section of the real program against the device simulator: opening it collects
// and lists the reports (synced copies and links out of the area left out), MyApp's report opens
// as a crash log, two reports are saved into a folder picked in the dialog and one is deleted, one
// the device keeps fails in the backend's words; a network device gets the cable hint. Both
// languages, at 960 px. Leaves test-output/crash*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog } from './helpers.mjs'

const usb = '00008110-000A1B2C3D4E5F60'
const network = '00008020-00112233445566AA'
const devices = [
  `udid=${usb},name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`,
  `udid=${network},name=Aaron iPad,type=iPad13,8,version=16.1,build=20B82,serial=DMPAARON02,conn=Network`,
]
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const myApp = 'MyApp-2024-05-02-090000.ips'
const weather = 'Weather-2024-05-01-101010.ips'

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('crash section: collect, list, view formatted, save two, delete one, cable hint', { timeout: 240000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is missing') }, async () => {
  const local = mkdtempSync(join(tmpdir(), 'tovrax-crash-'))
  try {
    await session(browser, 'crash', { devices }, async ({ program: p, page }) => {
      const rows = page.locator('[data-test=crash-row]')
      const row = (name) => page.locator(`[data-test=crash-row][data-name="${name}"]`)
      const openSection = async (id) => {
        await page.locator(`.nav-item[data-section=${id}]`).click()
        await page.locator(`[data-section-view=${id}]`).waitFor()
      }
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
      await openSection('crash')

      await row(myApp).waitFor({ timeout: 60000 })
      const names = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-name')))
      assert.ok(names.includes('MyApp-last.ips') && names.includes('Retired'), `${names}`)
      assert.ok(!names.some((n) => n.endsWith('.synced') || n === 'system_logs'), `${names}`)

      // MyApp's report as a crash log.
      await row(myApp).locator('[data-test=crash-open]').click()
      const text = page.locator('[data-test=crash-text]')
      await text.filter({ hasText: 'Exception Type:  EXC_CRASH (SIGABRT)' }).waitFor()
      assert.match(await text.textContent(), /Thread 0 Crashed:\n0 +libsystem_kernel\.dylib/)
      assert.match(await text.textContent(), /\nEOF\n/)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      await page.screenshot({ path: join(outputDir, 'crash-view.png'), fullPage: true })
      assert.equal(await page.locator('[data-test=crash-view-note]').count(), 0, 'a formatted report has no note')

      // A file that is not a report: shown as it is, with a note saying so.
      const broken = 'Broken-2024-05-01-060000.ips'
      const note = page.locator('[data-test=crash-view-note]')
      await row(broken).locator('[data-test=crash-open]').click()
      await note.filter({ hasText: 'This file is not a crash report that could be formatted; it is shown as it is.' }).waitFor()
      await text.filter({ hasText: 'not a report header' }).waitFor()
      // The power logs the device places here: read in the power-log section.
      const powerLog = page.locator('[data-test=crash-row][data-name^="powerlog_"][data-name$=".PLSQL"]').first()
      await powerLog.locator('[data-test=crash-powerlog-hint]', { hasText: 'A power log: it is read in the Power log section.' }).waitFor({ timeout: 30000 })
      await powerLog.locator('[data-test=crash-open]').click()
      await note.filter({ hasText: 'Power log section' }).waitFor()
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await note.filter({ hasText: '电量日志文件：请在“电量日志”中查看。' }).waitFor()
      await powerLog.locator('[data-test=crash-powerlog-hint]', { hasText: '电量日志' }).waitFor()
      await row(broken).locator('[data-test=crash-open]').click()
      await note.filter({ hasText: '此文件不是可以格式化的崩溃日志，按原样显示。' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'crash-not-formatted-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
      // Escape closes the viewer.
      await page.keyboard.press('Escape')
      await page.locator('[data-test=crash-view]').waitFor({ state: 'detached' })

      // Save two into a folder picked in the dialog.
      await row(myApp).locator('[data-test=crash-check]').check()
      await row(weather).locator('[data-test=crash-check]').check()
      await page.locator('[data-test=crash-save]').click()
      await answerDialog(page, 'Select Folder', local + '/')
      await page.locator('.notice', { hasText: 'Saved the selected reports' }).first().waitFor({ timeout: 30000 })
      assert.deepEqual(readdirSync(local).sort(), [myApp, weather].sort())
      assert.match(readFileSync(join(local, myApp), 'utf8'), /"bug_type":"309"/)

      // Delete one, with confirmation.
      await row(myApp).locator('[data-test=crash-check]').uncheck()
      await page.locator('[data-test=crash-delete]').click()
      // One report, in the singular; Escape takes the question back.
      const confirm = page.locator('[data-test=crash-confirm-delete]')
      await confirm.filter({ hasText: 'Delete 1 report from the device? This cannot be undone.' }).waitFor()
      await page.keyboard.press('Escape')
      await confirm.waitFor({ state: 'detached' })
      await page.locator('[data-test=crash-delete]').click()
      await page.locator('[data-test=crash-confirm-yes]').click()
      await row(weather).waitFor({ state: 'detached' })
      await page.locator('.notice', { hasText: 'Deleted 1, not deleted 0' }).first().waitFor()
      // A report the device keeps: the failure says so in the backend's words, in either language.
      const secure = 'Secure-2024-05-01-070000.ips'
      const message = page.locator('[data-test=crash-message]')
      const refuse = async (text) => {
        await row(secure).locator('[data-test=crash-check]').check()
        await page.locator('[data-test=crash-delete]').click()
        await page.locator('[data-test=crash-confirm-yes]').click()
        await message.filter({ hasText: text }).waitFor({ timeout: 30000 })
        await row(secure).waitFor()
      }
      await refuse(/^\s*None of the selected crash reports could be deleted\s*$/)
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await message.filter({ hasText: /^\s*所选崩溃日志均未能删除\s*$/ }).waitFor()
      await refuse(/^\s*所选崩溃日志均未能删除\s*$/)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      await page.locator('.titlebar [data-lang=en-US]').click()
      assert.doesNotMatch(await page.locator('body').textContent(), /afc:|lockdown:|usbmux|i\/o timeout|EOF\b(?!\n)|crashreport_|status code/)

      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=crash-refresh]', { hasText: '刷新' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'crash-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()

      // Over the network the device does not hand its reports over: the page says to use a cable.
      await openSection('device')
      await page.locator(`[data-test=device-item][data-udid="${network}"]`).click()
      await page.locator('[data-test=detail-name]', { hasText: 'Aaron iPad' }).waitFor({ timeout: 30000 })
      await openSection('crash')
      await page.locator('[data-test=crash-wifi]', { hasText: 'read over USB only' }).waitFor({ timeout: 30000 })
      await page.screenshot({ path: join(outputDir, 'crash-wifi.png'), fullPage: true })
    })
  } finally {
    rmSync(local, { recursive: true, force: true })
  }
})
