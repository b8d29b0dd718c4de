// The power-log analysis pages and the debug profile step against the device simulator. After a
// refresh from the device, yesterday's pages show what the sample logs hold for that day (the
// generator's day plan, tests/fakes/powerlog/analysis_gen.cpp): one figure and one app (or
// device, or reason) per page, an app row opens the app's detail, and a late answer for another
// day is not shown. The profile step: the missing profile's notice, its install through a
// loopback download service, and without a download address the translated "not set up" text.
// Both languages, at 960 px. Leaves test-output/powerlog-page-<page>.png and -zh.png per page,
// and powerlog-profile*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, fitsWidth, loadedPicture, passSettings, routeCalls, session, sleep, waitFor } from './helpers.mjs'

const usb = '00008110-000A1B2C3D4E5F60'
const devices = [`udid=${usb},name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`]
const tz = 28800
const skip = !existsSync(devicesim) && 'tools/devicesim is not built'

// Per page: the figure and the row the generator's plan gives yesterday.
const pages = [
  { id: 'Wireless', zh: '无线', figure: ['scan-time', '4 min 48 s', '4 分钟 48 秒'], table: 'wl-traffic', row: 'com.example.notes', name: 'Notes+', cell: '2.6 MB' },
  { id: 'CpuProcess', zh: 'CPU 与进程', figure: ['cpu-time', '58 min', '58 分钟'], table: 'cpu-processes', row: 'com.example.notes', name: 'Notes+', cell: '188.7 MB' },
  { id: 'AppDetail', zh: '应用详情', figure: ['notifications', '16', '16'], name: 'Notes+' },
  { id: 'DisplayAv', zh: '显示与音视频', figure: ['screen-on', '16 h 0 min', '16 小时 0 分钟'], table: 'av-camera', row: 'com.example.notes', name: 'Notes+', cell: '3 min' },
  { id: 'BluetoothAccessory', zh: '蓝牙与配件', figure: ['wakeups', '112', '112'], table: 'ba-devices', row: 'AirPods Pro', name: 'AirPods Pro', cell: '1 h 0 min' },
  { id: 'CloudSync', zh: '云同步', figure: ['received', '48', '48'], table: 'cs-apps', row: 'com.example.chat', name: 'Chat Pro', cell: '32' },
  { id: 'LocationSensor', zh: '定位与传感器', figure: ['gps-on', '1 h 30 min', '1 小时 30 分钟'], table: 'ls-clients', row: 'com.example.weather', name: 'Weather Now', cell: '2 h 40 min' },
  { id: 'SystemNotify', zh: '系统通知', figure: ['unlocks', '16', '16'], table: 'sn-reasons', row: 'RTC Alarm', name: 'RTC Alarm', cell: '1' },
]

// The profile the loopback download service hands out.
const profilePlist = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>PayloadDisplayName</key><string>System Debug Profile</string>
<key>PayloadIdentifier</key><string>com.example.debug.batterylife</string>
<key>PayloadDescription</key><string>Records more detail in the power log</string>
<key>PayloadType</key><string>Configuration</string>
<key>PayloadUUID</key><string>5F0C9A52-2C4B-4E0D-9A61-7E1B2C3D4E5F</string>
<key>PayloadVersion</key><integer>1</integer>
<key>PayloadContent</key><array/>
</dict></plist>
`

let browser
let servers = []
const asked = { store: [], profile: [] }
async function serve(handler) {
  const s = createServer(handler)
  await new Promise((r) => s.listen(0, '127.0.0.1', r))
  servers.push(s)
  return `http://127.0.0.1:${s.address().port}`
}
let storeUrl
let profileUrl
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
  // The App Store of this test knows the chat app, which the device does not list.
  storeUrl = (await serve((req, res) => {
    asked.store.push(req.url)
    const known = req.url.includes('com.example.chat')
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end(JSON.stringify(known ? { resultCount: 1, results: [{ bundleId: 'com.example.chat', trackName: 'Chat Pro' }] } : { resultCount: 0, results: [] }))
  })) + '/lookup'
  profileUrl = (await serve((req, res) => {
    asked.profile.push(req.url)
    res.writeHead(200, { 'content-type': 'application/x-apple-aspen-config' })
    res.end(profilePlist)
  })) + '/profile'
})
after(async () => {
  await browser?.close()
  for (const s of servers) s.close()
})

// Holds back the answers to the table queries of one day (held.day) for held.ms, on the page's
// connection to the program: a day whose reading is slow. A day named in corrupt.day gets a
// power-state row whose time no clock can hold, and no window of its own (as when the device's
// time zone is not known), so that the row reaches the page's tables.
const held = { day: '', ms: 0 }
const corrupt = { day: '', at: 1e300 }
// The table lists the page asked for, in order.
const askedTables = []
async function holdDayAnswers(page) {
  const slow = new Set()
  const bad = new Map()
  await routeCalls(page, {
    onCall: (call) => {
      if (corrupt.day && call.args?.[0] === corrupt.day) bad.set(call.callbackID, Array.isArray(call.args?.[1]) ? 'tables' : 'zone')
      if (held.day && call.args?.[0] === held.day && Array.isArray(call.args?.[1])) slow.add(call.callbackID)
      if (Array.isArray(call.args?.[1])) askedTables.push(call.args[1])
    },
    onReply: (reply, pass) => {
      const kind = bad.get(reply.callbackid)
      if (kind) {
        bad.delete(reply.callbackid)
        const d = reply.result?.Data
        if (kind === 'zone' && d) Object.assign(d, { WindowStartSec: 0, WindowEndSec: 0, DataEndSec: 0 })
        if (kind === 'tables' && Array.isArray(d?.PLSleepWakeAgent_EventForward_PowerState))
          d.PLSleepWakeAgent_EventForward_PowerState.push({ ID: 990001, timestamp: corrupt.at, State: 1 })
        return pass({ ...reply })
      }
      return slow.delete(reply.callbackid) ? pass(reply, held.ms) : pass()
    },
  })
}

async function openSection(page, p) {
  await page.setViewportSize({ width: 960, height: 800 })
  await page.goto(p.url)
  await passSettings(page)
  await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
  await page.locator('.nav-item[data-section=powerlog]').click()
  await page.locator('[data-section-view=powerlog]').waitFor()
}

// The whole page view in one picture: a taller window of the same width.
async function shoot(page, name) {
  await page.setViewportSize({ width: 960, height: 2000 })
  await page.locator('[data-test=powerlog-pages]').evaluate((el) => el.scrollIntoView({ block: 'start' }))
  await page.screenshot({ path: join(outputDir, name) })
  await page.setViewportSize({ width: 960, height: 800 })
}

// Every table of the page shows all its columns (none scrolled out of sight).
async function tablesFit(page) {
  const wide = await page.locator('[data-test=powerlog-page] .pl-scroll').evaluateAll((els) =>
    els.filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => `${el.getAttribute('data-test') ?? 'a table'} ${el.scrollWidth} > ${el.clientWidth}`))
  if (wide.length) console.log('too wide:', wide.join(', '))
  return !wide.length
}

const rawError = /afc:|lockdown:|usbmux|i\/o timeout|EOF|powerlog_|profile_|descFile|undefined|NaN|Infinity|\[object/

test('analysis pages: each page shows the day the generator wrote; the debug profile installs', { timeout: 300000, skip }, async () => {
  const env = { TOVRAX_APPSTORE_LOOKUP_URL: storeUrl, TOVRAX_PROFILE_DOWNLOAD_URL: profileUrl }
  await session(browser, 'powerlog-pages', { devices, env }, async ({ sim, program: p, page }) => {
    await holdDayAnswers(page)
    await openSection(page, p)

    // The profile step: missing on the simulated phone, installed from the download service.
    const notice = page.locator('[data-test=powerlog-profile-notice]')
    await notice.waitFor({ timeout: 30000 })
    assert.match(await notice.textContent(), /System Debug Profile is not installed/)
    await page.screenshot({ path: join(outputDir, 'powerlog-profile.png') })
    await page.locator('[data-test=powerlog-profile-install]').click()
    await notice.waitFor({ state: 'detached', timeout: 60000 })
    assert.ok(asked.profile.some((u) => u.includes('path=%2FiOS%2FiOS_Logs%2FBatteryLife.mobileconfig')), `asked ${asked.profile}`)
    const installed = (await sim.state(usb)).profiles.map((x) => x.displayName)
    assert.ok(installed.includes('System Debug Profile'), `installed: ${installed}`)

    const started = Date.now()
    await page.locator('[data-test=powerlog-refresh]').click()
    await page.locator('[data-test=powerlog-pages]').waitFor({ timeout: 90000 })
    const localDay = (ms) => Math.floor((ms / 1000 + tz) / 86400)
    const key = (d) => new Date(d * 86400000).toISOString().slice(0, 10)
    const yesterday = key(localDay(started) - 1)
    const today = key(localDay(started))
    const pick = page.locator('[data-test=powerlog-day-pick]')
    await pick.selectOption(yesterday)
    await page.locator('[data-test=powerlog-zone]', { hasText: 'UTC+08:00' }).waitFor()

    const shown = page.locator('[data-test=powerlog-page]')
    const figure = (id) => shown.locator(`[data-test=pl-figure][data-figure="${id}"] b`)
    const visit = async (pg) => {
      await page.locator(`[data-test=powerlog-tab][data-page=${pg.id}]`).click()
      await page.locator(`[data-test=powerlog-page][data-page=${pg.id}] [data-test=pl-figure]`).first().waitFor({ timeout: 30000 })
    }
    const rowOf = (pg) => shown.locator(`[data-test=${pg.table}] [data-test=pl-row][data-key="${pg.row}"]`)

    for (const pg of pages) {
      if (pg.id === 'AppDetail') continue
      await visit(pg)
      assert.equal((await figure(pg.figure[0]).textContent()).trim(), pg.figure[1], `${pg.id}: ${pg.figure[0]}`)
      const row = rowOf(pg)
      await row.waitFor({ timeout: 10000 })
      assert.match(await row.textContent(), new RegExp(pg.name.replace('+', '\\+')), `${pg.id}: the row's name`)
      assert.match(await row.textContent(), new RegExp(pg.cell), `${pg.id}: the row's figure`)
      // The device's icon of the app beside its row.
      if (pg.row === 'com.example.notes') assert.ok(await loadedPicture(row.locator('img[data-test=app-icon]')), `${pg.id}: the app's icon`)
      if (pg.id !== 'SystemNotify') assert.ok(await shown.locator('[data-test=pl-chart] canvas').count() > 0, `${pg.id}: a chart is drawn`)
      assert.doesNotMatch(await shown.textContent(), rawError)
      // One form for a time of day in every table of the pages.
      for (const t of await shown.locator('[data-test=wl-registrations], [data-test=cs-events], [data-test=sn-changes], [data-test=ad-events]').all())
        for (const at of await t.locator('[data-test=pl-row] td:first-child').allTextContents()) assert.match(at.trim(), /^\d\d:\d\d:\d\d$/, `${pg.id}: ${at}`)
      assert.ok(await fitsWidth(page), `${pg.id}: readable at 960 px`)
      assert.ok(await tablesFit(page), `${pg.id}: every column in sight`)
      await shoot(page, `powerlog-page-${pg.id}.png`)
    }

    // A table sorts by the heading chosen: the CPU table by name, then back.
    await visit(pages[1])
    const firstKey = () => shown.locator('[data-test=cpu-processes] [data-test=pl-row]').first().getAttribute('data-key')
    assert.equal(await firstKey(), 'com.example.notes', 'most CPU time first')
    await shown.locator('[data-test=cpu-processes] [data-test=pl-sort][data-column=app]').click()
    assert.notEqual(await firstKey(), 'com.example.notes')

    // An app row opens the app's detail with everything the day holds for it.
    await visit(pages[0])
    await rowOf(pages[0]).click()
    await page.locator('[data-test=powerlog-page][data-page=AppDetail] [data-test=appdetail-name]', { hasText: 'Notes+' }).waitFor({ timeout: 30000 })
    const detail = { cpu: '16 min', memory: '188.7 MB', 'net-in': '2.6 MB', notifications: '16', camera: '3 min' }
    for (const [id, value] of Object.entries(detail)) assert.equal((await figure(id).textContent()).trim(), value, `app detail: ${id}`)
    assert.ok(await loadedPicture(shown.locator('[data-test=appdetail-pick]').locator('xpath=..').locator('img[data-test=app-icon]')), 'app detail: the chosen app\'s icon')
    assert.match(await shown.locator('[data-test=ad-events]').textContent(), /09:00:00\s*Camera on/)
    assert.doesNotMatch(await shown.textContent(), rawError)
    assert.ok(await fitsWidth(page), 'app detail: readable at 960 px')
    assert.ok(await tablesFit(page), 'app detail: every column in sight')
    await shoot(page, 'powerlog-page-AppDetail.png')
    // An app with no events that day says so in the page's words.
    await shown.locator('[data-test=appdetail-pick]').selectOption('com.example.devtool')
    await shown.locator('[data-test=appdetail-name]', { hasText: 'Dev Tool' }).waitFor()
    await shown.locator('[data-test=pl-empty]', { hasText: 'No events of this app for this day.' }).waitFor()
    assert.equal(await shown.locator('[data-test=ad-events]').count(), 0)

    // A slow day shows its progress and can be left; its late answer is not shown for the day
    // chosen meanwhile.
    await visit(pages[4])
    held.day = today
    held.ms = 5000
    await pick.selectOption(today)
    const progress = page.locator('[data-test=powerlog-page][data-page=BluetoothAccessory] [data-test=pl-progress]')
    await progress.waitFor({ timeout: 10000 })
    assert.match(await progress.textContent(), /Reading the day’s tables… [01] of 2/)
    await pick.selectOption(yesterday)
    await page.locator('[data-test=powerlog-page][data-page=BluetoothAccessory] [data-test=pl-figure]').first().waitFor({ timeout: 30000 })
    assert.equal((await figure('wakeups').textContent()).trim(), '112')
    await sleep(held.ms + 1500)
    held.day = ''
    assert.equal((await figure('wakeups').textContent()).trim(), '112', 'yesterday stays shown')
    assert.equal(await progress.count(), 0)

    // Every call asked for fixed table names of the pages' lists only, and Bluetooth's second call
    // leaves the device state out.
    const listed = new Set([...readFileSync(join(import.meta.dirname, '../../frontend/src/sections/powerlog/tables.ts'), 'utf8').matchAll(/'([A-Za-z0-9_]+)'/g)].map((m) => m[1]))
    assert.ok(askedTables.length >= 16, `${askedTables.length} table calls`)
    for (const list of askedTables) for (const t of list) assert.ok(listed.has(t), `asked for ${t}`)
    const bt = askedTables.filter((l) => l.includes('PLBluetoothAgent_EventBackward_BTWakeupVSE'))
    assert.ok(bt.some((l) => l.includes('PLBluetoothAgent_EventForward_DeviceState')) && bt.some((l) => !l.includes('PLBluetoothAgent_EventForward_DeviceState')))

    // The names the backend wrote into a page's rows follow a language switch while the page is open.
    await visit(pages[0])
    const locationd = shown.locator('[data-test=pl-row][data-key="com.apple.locationd"] [data-test=pl-app-name]')
    const nameIs = (text) => waitFor(`the scan requester named "${text}"`, async () => (await locationd.textContent()).trim() === text, 30000)
    await nameIs('Location Services')
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await nameIs('定位服务')
    await page.locator('.titlebar [data-lang=en-US]').click()
    await nameIs('Location Services')

    // Chinese.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    for (const pg of pages) {
      await page.locator(`[data-test=powerlog-tab][data-page=${pg.id}]`, { hasText: pg.zh }).click()
      await page.locator(`[data-test=powerlog-page][data-page=${pg.id}] [data-test=pl-figure]`).first().waitFor({ timeout: 30000 })
      assert.equal((await figure(pg.figure[0]).textContent()).trim(), pg.figure[2], `${pg.id} in Chinese: ${pg.figure[0]}`)
      if (pg.table) assert.match(await rowOf(pg).textContent(), new RegExp(pg.name.replace('+', '\\+')))
      else assert.equal((await shown.locator('[data-test=appdetail-name]').textContent()).trim(), pg.name)
      assert.doesNotMatch(await shown.textContent(), rawError)
      assert.ok(await fitsWidth(page), `${pg.id}: readable at 960 px in Chinese`)
      assert.ok(await tablesFit(page), `${pg.id}: every column in sight in Chinese`)
      await shoot(page, `powerlog-page-${pg.id}-zh.png`)
    }

    // A day whose power log holds a row with a time no clock can hold: the page still draws, and
    // the row's time reads "—", in both languages.
    corrupt.day = today
    const system = pages.find((pg) => pg.id === 'SystemNotify')
    await page.locator(`[data-test=powerlog-tab][data-page=${system.id}]`).click()
    await pick.selectOption(today)
    const badRow = shown.locator('[data-test=sn-changes] [data-test=pl-row]', { has: page.locator('td:first-child', { hasText: /^\s*—\s*$/ }) })
    await badRow.waitFor({ timeout: 30000 })
    await shown.locator('[data-test=pl-figure]').first().waitFor()
    assert.ok(await shown.locator('[data-test=pl-chart] canvas').count() > 0, 'the chart is drawn')
    assert.equal(await page.locator('[data-test=pl-page-failure]').count(), 0)
    assert.doesNotMatch(await shown.textContent(), rawError)
    await shoot(page, 'powerlog-page-corrupt-time-zh.png')
    await page.locator('.titlebar [data-lang=en-US]').click()
    await badRow.waitFor()
    assert.doesNotMatch(await shown.textContent(), rawError)
    await shoot(page, 'powerlog-page-corrupt-time.png')
    corrupt.day = ''
  })
})

test('debug profile step: without a download address the install says it is not set up', { timeout: 180000, skip }, async () => {
  await session(browser, 'powerlog-profile', { devices, env: { TOVRAX_APPSTORE_LOOKUP_URL: storeUrl } }, async ({ program: p, page }) => {
    await openSection(page, p)
    const notice = page.locator('[data-test=powerlog-profile-notice]')
    await notice.waitFor({ timeout: 30000 })
    const before = asked.profile.length
    await page.locator('[data-test=powerlog-profile-install]').click()
    const message = page.locator('[data-test=powerlog-profile-message]')
    await message.waitFor({ timeout: 30000 })
    assert.equal((await message.textContent()).trim(), 'The profile cannot be downloaded: no profile download service is set up for this program.')
    assert.equal(asked.profile.length, before, 'nothing was downloaded')
    assert.doesNotMatch(await notice.textContent(), rawError)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'powerlog-profile-not-set.png') })

    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await notice.locator('.status-title', { hasText: '未安装“系统调试描述文件”' }).waitFor()
    assert.equal((await message.textContent()).trim(), '无法下载描述文件：本程序未设置描述文件下载服务。')
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'powerlog-profile-not-set-zh.png') })
    await page.locator('.titlebar [data-lang=en-US]').click()
  })
})
