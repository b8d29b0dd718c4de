// The battery view of the power-log section against the device simulator: after a refresh from
// the device, a picked day shows its level curve in the device's time zone, the low-power period,
// the one real shutdown (the 59 s restart is none), the detail chart and the energy of each app
// with the installation proxy's name for the user's app and an App Store name for one the device
// does not list (from a loopback store). Then a failed detail query leaves the other parts in
// place and gives its reason with a retry, and a failed list of archived days offers to try again.
// Both languages, at 960 px. Leaves test-output/powerlog-battery*.png and powerlog-days-failed*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session, waitFor } from './helpers.mjs'

const usb = '00008110-000A1B2C3D4E5F60'
const devices = [`udid=${usb},name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`]
const tz = 28800

let browser
let store
let storeUrl
const storeAsked = []
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
  // The App Store of this test knows the chat app, which the device does not list.
  store = createServer((req, res) => {
    storeAsked.push(req.url)
    const known = req.url.includes('com.example.chat')
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end(JSON.stringify(known ? { resultCount: 1, results: [{ bundleId: 'com.example.chat', trackName: 'Chat Pro' }] } : { resultCount: 0, results: [] }))
  })
  await new Promise((r) => store.listen(0, '127.0.0.1', r))
  storeUrl = `http://127.0.0.1:${store.address().port}/lookup`
})
after(async () => {
  await browser?.close()
  store?.close()
})

test('battery view: a day of level, low-power mode, shutdowns and energy by app', { timeout: 240000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'powerlog-battery', { devices, env: { TOVRAX_APPSTORE_LOOKUP_URL: storeUrl } }, async ({ program: p, page }) => {
    const view = page.locator('[data-test=battery-view]')
    const appRow = (bundle) => page.locator(`[data-test=battery-apps] [data-test=pl-row][data-key="${bundle}"]`)
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=powerlog]').click()
    await page.locator('[data-section-view=powerlog]').waitFor()

    const before = Date.now()
    await page.locator('[data-test=powerlog-refresh]').click()
    await page.locator('[data-test=powerlog-days]').waitFor({ timeout: 90000 })
    await view.waitFor()

    // Yesterday, a whole day in one file.
    const localDay = Math.floor((before / 1000 + tz) / 86400) - 1
    const key = new Date(localDay * 86400000).toISOString().slice(0, 10)
    const midnight = localDay * 86400 - tz
    await page.locator('[data-test=powerlog-day-pick]').selectOption(key)
    await page.locator('[data-test=powerlog-zone]', { hasText: 'UTC+08:00' }).waitFor()

    // The level curve is drawn.
    const levelCanvas = page.locator('[data-test=battery-level-chart] canvas')
    await levelCanvas.first().waitFor({ timeout: 30000 })
    assert.ok((await levelCanvas.first().boundingBox()).width > 300)
    await page.locator('[data-test=battery-detail-chart] canvas').first().waitFor()

    // Low-power mode from 09:00 to 11:00 device time; only the 60 s shutdown, at 04:00.
    const periods = page.locator('[data-test=battery-low-power-period]')
    await periods.first().waitFor()
    assert.equal(await periods.count(), 1)
    assert.match(await periods.first().textContent(), /09:00 – 11:00/)
    const shutdowns = page.locator('[data-test=battery-shutdown]')
    assert.equal(await shutdowns.count(), 1)
    assert.equal(Number(await shutdowns.first().getAttribute('data-at')), midnight + 4 * 3600)
    // Times in the page's one form, the same as the low-power periods'.
    assert.match(await shutdowns.first().textContent(), /04:00 – 04:01/)

    // Energy by app: the user's apps by the device's own names, the unlisted one by the App Store's.
    await appRow('com.example.notes').waitFor({ timeout: 30000 })
    assert.equal(await appRow('com.example.notes').locator('[data-test=pl-app-name]').textContent(), 'Notes+')
    assert.equal(await appRow('com.example.chat').locator('[data-test=pl-app-name]').textContent(), 'Chat Pro')
    assert.ok(storeAsked.some((u) => u.includes('com.example.chat')), 'the App Store was asked for the unlisted app')
    assert.ok(!storeAsked.some((u) => u.includes('com.example.notes')), 'the user app is named by the device')
    assert.equal(await appRow('com.apple.mobilesafari').count(), 0, 'the vendor app is not one the user installed')
    await page.locator('[data-test=battery-user-apps]').uncheck()
    await appRow('com.apple.mobilesafari').waitFor()
    assert.equal(await appRow('com.apple.mobilesafari').locator('[data-test=pl-app-name]').textContent(), 'Safari')
    await page.locator('[data-test=battery-user-apps]').check()

    assert.doesNotMatch(await page.locator('body').textContent(), /afc:|lockdown:|usbmux|i\/o timeout|EOF|powerlog_|undefined|NaN/)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'readable at 960 px')
    // The whole view in one picture: a taller window of the same width.
    const shoot = async (name) => {
      await page.setViewportSize({ width: 960, height: 1900 })
      await view.evaluate((el) => el.scrollIntoView({ block: 'start' }))
      await page.screenshot({ path: join(outputDir, name) })
      await page.setViewportSize({ width: 960, height: 800 })
    }
    await shoot('powerlog-battery.png')

    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=powerlog-tab][data-page=Battery]', { hasText: '电池' }).waitFor()
    await page.locator('[data-test=battery-shutdowns] h4', { hasText: '关机时段' }).waitFor()
    await page.locator('[data-test=battery-apps] h4', { hasText: '各应用耗电' }).waitFor()
    assert.match(await periods.first().textContent(), /2 小时 0 分钟/)
    // The app names the backend wrote follow the switch without the view being opened again.
    await page.locator('[data-test=battery-user-apps]').uncheck()
    await waitFor('Safari named in Chinese', async () => (await appRow('com.apple.mobilesafari').locator('[data-test=pl-app-name]').textContent()) === 'Safari浏览器', 30000)
    await page.locator('[data-test=battery-user-apps]').check()
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'readable at 960 px in Chinese')
    await shoot('powerlog-battery-zh.png')
    await page.locator('.titlebar [data-lang=en-US]').click()
  })
})

test('battery view: a failed query shows its reason in its own part, the others show their answers; a failed day list offers to try again', { timeout: 240000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'powerlog-battery-failures', { devices, env: { TOVRAX_APPSTORE_LOOKUP_URL: storeUrl } }, async ({ program: p, page }) => {
    const dates = methodId('PowerLogService.ListPLSQLDates')
    const detail = methodId('PowerLogService.GetBatteryDetailFromFile')
    const reasons = {
      'en-US': 'The power-log archive could not be read.',
      'zh-CN': '无法读取电量日志归档。',
    }
    const failure = (lang) => ({ Status: 1, Data: reasons[lang], Error: 'open powerlog index: permission denied' })
    // The calls of these methods (id -> the failure envelope) fail as the program would fail them.
    const fail = new Map()
    await routeCalls(page, { onCall: (call) => fail.get(call.id) })
    const view = page.locator('[data-test=battery-view]')
    const pages = page.locator('[data-test=powerlog-pages]')
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    const openSection = async () => {
      await page.locator('.nav-item[data-section=powerlog]').click()
      await page.locator('[data-section-view=powerlog]').waitFor()
    }
    await openSection()

    // The archived days cannot be listed once: the failure and its reason, not "no archived days".
    const listFails = async (lang, whole, retry) => {
      await pages.locator('[data-test=pl-failure-text]', { hasText: whole }).waitFor({ timeout: 30000 })
      assert.equal(await pages.locator('[data-test=powerlog-no-days]').count(), 0)
      assert.doesNotMatch(await pages.textContent(), /permission denied|open powerlog/)
      await page.screenshot({ path: join(outputDir, `powerlog-days-failed${lang === 'zh-CN' ? '-zh' : ''}.png`) })
      fail.delete(dates)
      await pages.locator('[data-test=pl-retry]', { hasText: retry }).click()
      await page.locator('[data-test=powerlog-day-pick]').waitFor()
      assert.equal(await pages.locator('[data-test=pl-failure]').count(), 0)
    }
    fail.set(dates, failure('en-US'))
    const before = Date.now()
    await page.locator('[data-test=powerlog-refresh]').click()
    await page.locator('[data-test=powerlog-days]').waitFor({ timeout: 90000 })
    await listFails('en-US', 'The archived days could not be listed: The power-log archive could not be read.', 'Try again')

    // Yesterday's battery, with its detail query failing.
    fail.set(detail, failure('en-US'))
    const localDay = Math.floor((before / 1000 + tz) / 86400) - 1
    const key = new Date(localDay * 86400000).toISOString().slice(0, 10)
    await page.locator('[data-test=powerlog-day-pick]').selectOption(key)
    await page.locator('[data-test=powerlog-zone]', { hasText: 'UTC+08:00' }).waitFor()
    const detailPart = view.locator('[data-test=battery-detail]')
    const detailFails = async (lang, retry) => {
      await detailPart.locator('[data-test=pl-failure-text]', { hasText: reasons[lang] }).waitFor({ timeout: 30000 })
      await detailPart.locator('[data-test=pl-retry]', { hasText: retry }).waitFor()
      // Every other part shows what its own call answered.
      await view.locator('[data-test=battery-level-chart] canvas').first().waitFor({ timeout: 30000 })
      assert.equal(await view.locator('[data-test=battery-low-power-period]').count(), 1)
      assert.equal(await view.locator('[data-test=battery-shutdown]').count(), 1)
      await view.locator('[data-test=battery-apps] [data-test=pl-row][data-key="com.example.notes"]').waitFor()
      assert.equal(await view.locator('[data-test=pl-failure]').count(), 1, 'only the failed part says so')
      assert.equal(await detailPart.locator('[data-test=battery-detail-chart]').count(), 0)
      assert.doesNotMatch(await view.textContent(), /permission denied|open powerlog/)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), `readable at 960 px (${lang})`)
      await detailPart.evaluate((el) => el.scrollIntoView({ block: 'center' }))
      await page.screenshot({ path: join(outputDir, `powerlog-battery-part-failed${lang === 'zh-CN' ? '-zh' : ''}.png`) })
    }
    await detailFails('en-US', 'Try again')

    // In Chinese the retry fails once more, with the reason in Chinese, then works.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await view.locator('[data-test=battery-apps] h4', { hasText: '各应用耗电' }).waitFor()
    fail.set(detail, failure('zh-CN'))
    await detailPart.locator('[data-test=pl-retry]').click()
    await detailFails('zh-CN', '重试')
    fail.delete(detail)
    await detailPart.locator('[data-test=pl-retry]').click()
    await view.locator('[data-test=battery-detail-chart] canvas').first().waitFor({ timeout: 30000 })
    assert.equal(await view.locator('[data-test=pl-failure]').count(), 0)

    // The day list failing in Chinese: the page loaded again reads the days afresh.
    fail.set(dates, failure('zh-CN'))
    await page.reload()
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=powerlog]', { hasText: '电量日志' }).waitFor()
    await openSection()
    await listFails('zh-CN', '无法列出已归档的日期：无法读取电量日志归档。', '重试')
  })
})
