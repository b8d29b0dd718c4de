// The console section of the real program against the device simulator: the device log streams
// in, the key filter narrows it, pause holds the view, export writes the streamed lines through the
// program's own save dialog (answered with xdotool), and launching an app follows its lines by
// pid; the pid-pair watch lists what the log names and sets the pid filter. Both languages at
// 960 px; leaves test-output/console-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, sleep, waitFor, devicesim, methodId, passSettings, routeCalls, session, answerDialog } from './helpers.mjs'

const devices = ['udid=00008110-00C0450LE0000001,name=Console iPhone,type=iPhone14,2,version=17.2,build=21C62,serial=F2LCONS001,conn=USB']

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('console section: stream, key filter, pause, export, an app followed by its pid', { timeout: 240000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is not installed') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-console-'))
  try {
    await session(browser, 'console', { devices }, async ({ program: p, page }) => {
      const lines = page.locator('[data-test=console-line]')
      const texts = () => lines.allTextContents()
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Console iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.nav-item[data-section=console]').click()
      await page.locator('[data-test=console-section]').waitFor()

      // The device log streams in.
      await page.locator('[data-test=console-start]').click()
      await waitFor('log lines', async () => (await texts()).some((l) => l.includes('brightness changed')), 30000)
      await waitFor('more lines as the device logs on', async () => (await lines.count()) > 8, 30000)
      await page.screenshot({ path: join(outputDir, 'console-stream.png'), fullPage: true })

      // The key filter narrows what is shown and what comes.
      await page.locator('[data-test=console-key]').fill('locationd')
      await waitFor('only locationd lines', async () => {
        const t = await texts()
        return t.length > 0 && t.every((l) => l.includes('locationd'))
      })
      const narrowed = await lines.count()
      await waitFor('a new locationd line', async () => (await lines.count()) > narrowed, 30000)
      assert.ok((await texts()).every((l) => l.includes('locationd')))

      // Pause holds the view while lines keep coming.
      await page.locator('[data-test=console-key]').fill('')
      await sleep(600)
      await page.locator('[data-test=console-pause]').click()
      const held = await lines.count()
      await waitFor('lines held while paused', async () => /\b[1-9]\d* new lines held/.test(await page.locator('[data-test=console-status]').textContent()), 30000)
      assert.equal(await lines.count(), held)
      await page.locator('[data-test=console-pause]').click()
      await waitFor('the held lines shown', async () => (await lines.count()) > held)

      // Export through the save dialog writes the streamed lines.
      const target = join(work, 'exported.log')
      await page.locator('[data-test=console-export]').click()
      await answerDialog(page, 'Save File', target)
      await page.locator('.notice', { hasText: 'The log was saved to' }).waitFor({ timeout: 20000 })
      const saved = readFileSync(target, 'utf8')
      assert.match(saved, /brightness changed/)
      assert.match(saved, /locationd\[72\]/)

      await page.locator('[data-test=console-stop]').click()
      await page.locator('[data-test=console-start]').waitFor()
      assert.equal(await page.locator('[data-test=console-message]').count(), 0, 'a stop is no failure')

      // Launch an app and follow its log: only its own pid's lines.
      await page.locator('[data-test=console-mode]').selectOption('applog')
      await page.locator('[data-test=console-app]').selectOption('com.example.weather')
      await page.locator('[data-test=console-start]').click()
      await page.locator('.notice', { hasText: /started \(process \d+\)/ }).waitFor({ timeout: 30000 })
      const pid = await page.locator('[data-test=console-pid]').inputValue()
      assert.match(pid, /^\d+$/)
      await waitFor('the app\'s lines', async () => (await texts()).some((l) => l.includes(`Weather Now[${pid}]`)), 30000)
      assert.ok((await texts()).every((l) => l.includes(`[${pid}]`)))

      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
      assert.doesNotMatch(await page.locator('.content').textContent().then((t) => t.replace(/Dec 31.*$/gm, '')), /lockdown:|usbmux|i\/o timeout|dtx|syslog/)
      await page.screenshot({ path: join(outputDir, 'console-app.png'), fullPage: true })

      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=console-stop]', { hasText: '停止' }).waitFor()
      await page.locator('[data-test=console-status]', { hasText: '正在接收' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'console-app-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await page.locator('[data-test=console-stop]').click()

      // The pid-pair watch: ten seconds of the device log with its progress, then the pairs it
      // named (a pair with a zero id is none); choosing one sets the pid filter.
      await page.locator('[data-test=console-pairs-start]').click()
      await page.locator('[data-test=console-pairs-left]', { hasText: /\d+ s left/ }).waitFor()
      assert.ok(await page.locator('[data-test=console-pairs-progress] [role=progressbar]').isVisible())
      await page.locator('[data-test=console-pairs-count]').waitFor({ timeout: 30000 })
      const pairs = await page.locator('[data-test=console-pair]').evaluateAll((rows) => rows.map((r) => `${r.dataset.pid}>${r.dataset.ppid}`))
      assert.deepEqual(pairs, ['512>380', '640>380', '702>640'])
      await page.locator('[data-test=console-pair][data-pid="640"] [data-test=console-pair-use]').click()
      assert.equal(await page.locator('[data-test=console-pid]').inputValue(), '640')
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
      await page.screenshot({ path: join(outputDir, 'console-pairs.png'), fullPage: true })

      // Stopped early, the watch answers with what it found so far.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=console-pairs-start]', { hasText: '监视进程对' }).click()
      await page.locator('[data-test=console-pairs-left]', { hasText: '剩余' }).waitFor()
      await sleep(1500) // the device's recent lines have come
      const stoppedAt = Date.now()
      await page.locator('[data-test=console-pairs-stop]', { hasText: '停止监视' }).click()
      await page.locator('[data-test=console-pairs-count]', { hasText: '找到 3 个进程对' }).waitFor({ timeout: 8000 })
      assert.ok(Date.now() - stoppedAt < 8000, 'the stop ended the watch before its ten seconds')
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
      await page.screenshot({ path: join(outputDir, 'console-pairs-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})

test('console section: a save dialog that fails says why, in the page\'s language', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'console-save-failed', { devices }, async ({ program: p, page }) => {
    // The dialog's answers, in turn: a failure with its own text, then one with only a raw error.
    const answers = [
      { Status: 1, Data: 'No dialog can be shown on this desktop (test)', Error: 'gtk: cannot open display' },
      { Status: 1, Data: '', Error: 'gtk: cannot open display' },
    ]
    const saveFile = methodId('DesktopService.SaveFile')
    await routeCalls(page, { onCall: (call) => (call.id === saveFile ? answers.shift() : undefined) })
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Console iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=console]').click()
    const failure = page.locator('[data-test=console-message]')
    await page.locator('[data-test=console-export]').click()
    await failure.filter({ hasText: /^\s*No dialog can be shown on this desktop \(test\)\s*$/ }).waitFor()
    await page.locator('[data-test=console-export]').click()
    await failure.filter({ hasText: /^\s*The save dialog could not be opened, so the log was not saved\.\s*$/ }).waitFor()
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await failure.filter({ hasText: /^\s*无法打开保存对话框，日志未保存。\s*$/ }).waitFor()
    assert.doesNotMatch(await page.locator('body').textContent(), /gtk:/)
    await page.screenshot({ path: join(outputDir, 'console-save-failed-zh.png'), fullPage: true })
  })
})
