// The power-log section of the real program against the device simulator: with the USB iPhone
// selected, "refresh from device" shows its busy state, pulls the simulator's day logs and lists
// the archived days with their data ranges; the network iPad gets the USB-only message. Both
// languages, at 960 px. A failed read of the archive offers to read it again, without pulling
// from the device. Leaves test-output/powerlog-archive.png (and -zh, the failed read's, and the
// iPad's message).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session } from './helpers.mjs'

const usb = '00008110-000A1B2C3D4E5F60'
const network = '00008020-00112233445566AA'
const devices = [
  `udid=${usb},name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`,
  `udid=${network},name=Aaron iPad,type=iPad13,8,version=16.1,build=20B82,serial=DMPAARON02,conn=Network`,
]

// The simulator's local days (UTC+8): four archived days and today.
function simulatorDays(now = Date.now()) {
  const day = Math.floor((now / 1000 + 28800) / 86400)
  return [4, 3, 2, 1, 0].map((back) => new Date((day - back) * 86400000).toISOString().slice(0, 10))
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('power-log section: refresh pulls the days over USB, a network device is told to use a cable', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'powerlog', { devices }, async ({ program: p, page }) => {
    // The next `failInfo` reads of the archive's files fail with a text of this test's own; pulls
    // from the device are counted.
    const infoId = methodId('PowerLogService.ListPLSQLDateInfo')
    const syncId = methodId('PowerLogService.SyncPowerlogs')
    const readFailure = 'The archive index is locked by another program (test)'
    const calls = { failInfo: 0, syncs: 0 }
    await routeCalls(page, {
      onCall: (call) => {
        if (call.id === syncId) calls.syncs++
        if (call.id !== infoId || calls.failInfo <= 0) return undefined
        calls.failInfo--
        return { Status: 1, Data: readFailure, Error: 'open index: resource busy' }
      },
    })
    const section = page.locator('[data-test=powerlog-section]')
    const refresh = page.locator('[data-test=powerlog-refresh]')
    const message = page.locator('[data-test=powerlog-message]')
    const rows = page.locator('[data-test=powerlog-day]')
    const openSection = async (id) => {
      await page.locator(`.nav-item[data-section=${id}]`).click()
      await page.locator(`[data-section-view=${id}]`).waitFor()
    }
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    // The USB iPhone is selected by itself.
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })

    await openSection('powerlog')
    await section.waitFor()
    // Nothing archived yet: the section says so in words, not with an error text.
    await message.filter({ hasText: 'Nothing is archived for this device yet' }).waitFor()
    assert.equal(await message.locator('[data-test=powerlog-retry]').count(), 0, 'a pull, not a read, fills the archive')

    const before = Date.now()
    await refresh.click()
    await page.locator('[data-test=powerlog-busy]').waitFor()
    assert.ok(await refresh.isDisabled(), 'no second refresh while one runs')
    await page.locator('[data-test=powerlog-days]').waitFor({ timeout: 90000 })
    assert.ok(Date.now() - before >= 5000, 'the sync waits for the device to gather its logs')
    assert.equal(await page.locator('[data-test=powerlog-busy]').count(), 0)
    assert.equal(await message.count(), 0)

    const shown = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-day')))
    const expected = simulatorDays(before)
    const expectedAfter = simulatorDays()
    assert.ok(JSON.stringify(shown) === JSON.stringify(expected) || JSON.stringify(shown) === JSON.stringify(expectedAfter),
      `days ${shown} against ${expected}`)
    // Each archived day covers its own day, which the range column does not write out again.
    for (const day of shown) {
      assert.equal((await rows.filter({ has: page.locator(`td:text-is("${day}")`) }).first().locator('td').nth(1).textContent()).trim(), 'This day only')
    }
    assert.doesNotMatch(await page.locator('body').textContent(), /afc:|lockdown:|usbmux|i\/o timeout|EOF|powerlog_/)
    // Readable at 960 px: nothing runs out sideways.
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'powerlog-archive.png'), fullPage: true })

    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=powerlog-days] h3', { hasText: '已归档的日期' }).waitFor()
    await rows.first().locator('td', { hasText: '仅当天' }).waitFor()
    await refresh.filter({ hasText: '从设备刷新' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'powerlog-archive-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()

    // The archive cannot be read when the section opens again: its reason, and a retry that reads
    // the archive again rather than pulling from the device.
    const syncs = calls.syncs
    calls.failInfo = 1
    await openSection('device')
    await openSection('powerlog')
    await message.filter({ hasText: `The archived days could not be listed: ${readFailure}` }).waitFor({ timeout: 30000 })
    assert.equal(await rows.count(), 0)
    const retry = message.locator('[data-test=powerlog-retry]')
    await retry.filter({ hasText: 'Try again' }).waitFor()
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await message.filter({ hasText: `无法列出已归档的日期：${readFailure}` }).waitFor()
    await retry.filter({ hasText: '重试' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'powerlog-read-failed-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await retry.click()
    await page.locator('[data-test=powerlog-days]').waitFor({ timeout: 30000 })
    assert.equal(await message.count(), 0)
    assert.equal(await rows.count(), shown.length)
    assert.equal(calls.syncs, syncs, 'the retry pulls nothing from the device')

    // The network iPad: refused with the USB-only message, in both languages.
    await openSection('device')
    await page.locator(`[data-test=device-item][data-udid="${network}"]`).click()
    await page.locator('[data-test=detail-name]', { hasText: 'Aaron iPad' }).waitFor({ timeout: 30000 })
    await openSection('powerlog')
    await refresh.click()
    await message.filter({ hasText: 'Power logs can only be pulled over USB' }).waitFor({ timeout: 30000 })
    assert.equal(await message.getAttribute('data-id'), 'powerlog_usb_required')
    assert.equal(await rows.count(), 0)
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await message.filter({ hasText: '电量日志仅支持通过 USB 拉取' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'powerlog-usb-required-zh.png'), fullPage: true })
  })
})
