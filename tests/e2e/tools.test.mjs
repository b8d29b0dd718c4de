// The device tools of the real program against the device simulator: screenshots (a series of
// three, one renamed, one deleted), a location found through the test's own address lookup, a
// profile installed through the file dialog and removed, and the device section's tools panel
// (developer mode on, Mount with the image store pointed at a loopback server, rename, the Wi-Fi
// switch, a confirmed restart that detaches and re-attaches the device). Both languages, 960 px.
// Leaves test-output/tools-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session, waitFor, answerDialog, watchCalls } from './helpers.mjs'

const udid = '00008101-000C1D2E3F405160'
const offUdid = '00008101-000C1D2E3F4051FF'
const devices = [
  `udid=${udid},name=Tess iPhone,type=iPhone13,2,version=16.7,build=20H19,serial=F2LTESS001,conn=USB`,
  `udid=${offUdid},name=Zed iPhone,type=iPhone13,2,version=16.7,build=20H19,serial=F2LZED0002,conn=USB,devmode=off`,
]
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const hasIdentify = spawnSync('identify', ['-version']).status === 0

// The loopback services the program is pointed at: an address lookup and the developer images.
const image = Buffer.alloc(8192, 7)
const signature = Buffer.alloc(128, 9)
const lookups = []
let server
let base = ''
before(async () => {
  server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (url.pathname === '/geo') {
      lookups.push(url.searchParams.get('address'))
      res.setHeader('Content-Type', 'application/json')
      res.end(JSON.stringify({ geocodes: [{ location: '116.397128,39.916527' }] }))
    } else if (url.pathname.endsWith('/DeveloperDiskImage.dmg')) {
      res.end(image)
    } else if (url.pathname.endsWith('/DeveloperDiskImage.dmg.signature')) {
      res.end(signature)
    } else {
      res.statusCode = 404
      res.end('not here')
    }
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${server.address().port}`
})
after(() => server?.close())

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

const rawText = /afc:|lockdown:|usbmux|i\/o timeout|EOF|image mounter|geocoder_|file_name_|profile_|dev_mode|ddi_/

test('device tools: screenshots, location, profiles and the tools panel', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  const env = {
    TOVRAX_GEOCODER_FALLBACK_URL_PREFIX: `${base}/geo?address=`,
    TOVRAX_DDI_IMAGE_URL: `${base}/ddi/`,
    TOVRAX_DDI_SIGNATURE_URL: `${base}/ddi/`,
  }
  const files = mkdtempSync(join(tmpdir(), 'tovrax-tools-'))
  // A desktop without a file manager: xdg-open answers as it does there.
  const bin = join(files, 'bin')
  mkdirSync(bin)
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\necho "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n')
  chmodSync(join(bin, 'xdg-open'), 0o755)
  env.PATH = `${bin}:${process.env.PATH}`
  try {
    await session(browser, 'tools', { devices, env }, async ({ sim, program, page }) => {
      const openSection = async (id) => {
        await page.locator(`.nav-item[data-section=${id}]`).click()
        await page.locator(`[data-section-view=${id}]`).waitFor()
      }
      const fits = async () => assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      const noRawText = async () => assert.doesNotMatch(await page.locator('body').textContent(), rawText)
      const shot = (name) => page.screenshot({ path: join(outputDir, `tools-${name}.png`), fullPage: true })
      const toChinese = async () => page.locator('.titlebar [data-lang=zh-CN]').click()
      const toEnglish = async () => page.locator('.titlebar [data-lang=en-US]').click()
      // The file patterns the page gives the open-file dialog (the dialog itself takes a typed
      // path whatever its filter).
      const dialogs = await watchCalls(page, ['DesktopService.OpenFileDialog'])
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(program.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Tess iPhone' }).waitFor({ timeout: 30000 })

      // ---- the device section's tools panel ----
      const tools = page.locator('[data-test=device-tools]')
      await tools.waitFor()
      await page.locator('[data-test=devmode-state][data-state=on]').waitFor({ timeout: 30000 })
      await page.locator('[data-test=images-state][data-count="0"]').waitFor({ timeout: 30000 })
      await page.locator('[data-test=images-mount]').click()
      await page.locator('[data-test=images-state][data-count="1"]').waitFor({ timeout: 60000 })
      let state = await sim.state(udid)
      assert.deepEqual(state.developerImages, [signature.toString('hex')])
      assert.equal(state.devMode, true)

      const wifi = page.locator('[data-test=tools-wifi]')
      await waitFor('the Wi-Fi switch', async () => !(await wifi.isDisabled()))
      assert.equal(await wifi.isChecked(), false)
      await wifi.click()
      await waitFor('the Wi-Fi switch on', async () => (await wifi.isChecked()) && !(await wifi.isDisabled()))
      assert.equal((await sim.state(udid)).wifiDebugging, true)
      await wifi.click()
      await waitFor('the Wi-Fi switch off', async () => !(await wifi.isChecked()) && !(await wifi.isDisabled()))
      assert.equal((await sim.state(udid)).wifiDebugging, false)

      // A notice raised in one language is shown in the language the page switches to; an emoji in
      // the name is drawn.
      await page.locator('[data-test=tools-name]').fill('Tess 📱')
      await page.locator('[data-test=tools-rename]').click()
      const renamed = page.locator('[data-test=notice]', { hasText: 'The device is now called Tess 📱' })
      await renamed.waitFor({ timeout: 30000 })
      await shot('notice')
      await toChinese()
      await page.locator('[data-test=notice]', { hasText: '设备已重命名为 Tess 📱' }).waitFor()
      assert.equal(await renamed.count(), 0)
      await shot('notice-zh')
      await toEnglish()
      await page.locator('[data-test=tools-name]').fill('   ')
      await page.locator('[data-test=tools-rename]').click()
      await page.locator('[data-test=tools-message]').waitFor()
      await page.locator('[data-test=tools-name]').fill('  Renamed iPhone ')
      await page.locator('[data-test=tools-rename]').click()
      await page.locator('[data-test=device-name]', { hasText: 'Renamed iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('[data-test=detail-name]', { hasText: 'Renamed iPhone' }).waitFor({ timeout: 30000 })
      assert.equal((await sim.state(udid)).name, 'Renamed iPhone')
      await fits()
      await noRawText()
      await shot('device')
      await toChinese()
      await tools.locator('h3', { hasText: '工具' }).waitFor()
      await page.locator('[data-test=devmode-state]', { hasText: '已开启' }).waitFor()
      await shot('device-zh')
      await toEnglish()

      // ---- screenshots ----
      await openSection('screenshots')
      await page.locator('[data-test=screenshots-section]').waitFor()
      await page.locator('[data-test=screenshots-empty]').waitFor()
      await page.locator('[data-test=screenshot-count]').fill('3')
      await page.locator('[data-test=screenshot-delay]').fill('1')
      await page.locator('[data-test=screenshot-take]').click()
      const items = page.locator('[data-test=screenshot-item]')
      await waitFor('three thumbnails', async () => (await items.count()) === 3 && !(await page.locator('[data-test=screenshot-take]').isDisabled()), 60000)
      await page.locator('[data-test=notice]', { hasText: '3 screenshots saved' }).waitFor()
      const names = await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-name')))
      assert.deepEqual([...names].sort().reverse(), names, 'newest first')
      // The thumbnails load from the files.
      await waitFor('the thumbnails drawn', () => items.locator('img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)))
      const folder = join(program.work, 'home', 'tovrax', 'screenshots', udid)
      if (hasIdentify) {
        for (const n of names) {
          const r = spawnSync('identify', ['-format', '%m', join(folder, n)], { encoding: 'utf8' })
          assert.equal(r.status, 0, r.stderr)
          assert.equal(r.stdout, 'PNG')
        }
      }
      await items.first().locator('[data-test=screenshot-rename]').click()
      await page.locator('[data-test=screenshot-new-name]').fill('  ..  ')
      await page.locator('[data-test=screenshot-rename-save]').click()
      await page.locator('[data-test=screenshot-rename-dialog] [role=alert]').waitFor()
      await page.locator('[data-test=screenshot-new-name]').fill(' kept shot.png ')
      await page.locator('[data-test=screenshot-rename-save]').click()
      await page.locator('[data-test=screenshot-item][data-name="kept shot.png"]').waitFor()
      assert.ok(existsSync(join(folder, 'kept shot.png')))
      await page.locator('[data-test=screenshot-item][data-name="kept shot.png"] img').evaluate((i) => i.decode())
      const gone = names[2]
      await page.locator(`[data-test=screenshot-item][data-name="${gone}"] [data-test=screenshot-delete]`).click()
      await waitFor('two thumbnails', async () => (await items.count()) === 2)
      assert.ok(!existsSync(join(folder, gone)))
      await fits()
      await noRawText()
      await shot('screenshots')
      await toChinese()
      await page.locator('[data-test=screenshot-take]', { hasText: '截图' }).waitFor()
      await page.locator('[data-test=screenshots-section] label', { hasText: '间隔（毫秒）' }).waitFor()
      // No file manager: the page says so, with the folder's path to copy. The button says what
      // it does in both languages: it shows the folder.
      await page.locator('[data-test=screenshot-folder]', { hasText: '显示文件夹' }).click()
      const noManager = page.locator('[data-test=error-dialog]')
      await noManager.filter({ hasText: `没有可用的文件管理器来显示该文件夹，请手动打开：${folder}` }).waitFor({ timeout: 20000 })
      await shot('screenshots-folder-zh')
      await page.keyboard.press('Escape')
      await noManager.waitFor({ state: 'detached' })
      await toEnglish()
      await page.locator('[data-test=screenshots-section] label', { hasText: 'Interval (ms)' }).waitFor()
      await page.locator('[data-test=screenshot-folder]', { hasText: 'Show folder' }).click()
      await noManager.filter({ hasText: `No file manager could show the folder. Open it yourself: ${folder}` }).waitFor({ timeout: 20000 })
      await page.keyboard.press('Escape')
      await noManager.waitFor({ state: 'detached' })
      // One shot, told in the singular.
      await page.locator('[data-test=screenshot-count]').fill('1')
      await page.locator('[data-test=screenshot-take]').click()
      await page.locator('[data-test=notice]', { hasText: /^\s*1 screenshot saved\s*$/ }).waitFor({ timeout: 30000 })
      await waitFor('three thumbnails again', async () => (await items.count()) === 3)

      // ---- location ----
      await openSection('location')
      // Out of range: the message names the ranges, and the notice of the last position set goes.
      const locMessage = page.locator('[data-test=location-message]')
      const placed = page.locator('[data-test=notice]', { hasText: 'The device is now at 10, 20' })
      await page.locator('[data-test=location-latitude]').fill('10')
      await page.locator('[data-test=location-longitude]').fill('20')
      await page.locator('[data-test=location-apply]').click()
      await placed.waitFor({ timeout: 30000 })
      await page.locator('[data-test=location-latitude]').fill('95')
      await page.locator('[data-test=location-apply]').click()
      await locMessage.filter({ hasText: 'Invalid location. Latitude must be a number from -90 to 90 and longitude a number from -180 to 180' }).waitFor()
      assert.equal(await placed.count(), 0)
      // The error it shows follows a switch of language, without asking again.
      await toChinese()
      await locMessage.filter({ hasText: '位置无效：纬度须为 -90 到 90 之间的数，经度须为 -180 到 180 之间的数' }).waitFor()
      await toEnglish()
      await locMessage.filter({ hasText: 'Invalid location.' }).waitFor()
      // Empty fields ask for a position; they are no invalid one.
      await page.locator('[data-test=location-latitude]').fill('')
      await page.locator('[data-test=location-apply]').click()
      await locMessage.filter({ hasText: 'Enter a latitude and a longitude first.' }).waitFor()
      await toChinese()
      await locMessage.filter({ hasText: '请先输入纬度和经度。' }).waitFor()
      await toEnglish()
      await page.locator('[data-test=location-address]').fill('Tiananmen Square, Beijing')
      await page.locator('[data-test=location-search]').click()
      await page.locator('[data-test=location-found]', { hasText: '116.397128,39.916527' }).waitFor({ timeout: 30000 })
      assert.deepEqual(lookups, ['Tiananmen Square, Beijing'])
      assert.equal(await page.locator('[data-test=location-latitude]').inputValue(), '39.916527')
      state = await waitFor('the position on the device', async () => {
        const s = await sim.state(udid)
        return s.legacyPositions.length ? s : null
      })
      assert.deepEqual(state.legacyPositions.at(-1), [39.916527, 116.397128])
      await fits()
      await noRawText()
      await shot('location')
      await toChinese()
      await page.locator('[data-test=location-search]', { hasText: '查找并设置' }).waitFor()
      await shot('location-zh')
      await toEnglish()

      // ---- profiles ----
      await openSection('profiles')
      await page.locator('[data-test=profiles-section]').waitFor()
      const profileText = (id, uuid) => `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>PayloadIdentifier</key><string>${id}</string>
<key>PayloadDisplayName</key><string>Tools Test Profile</string>
<key>PayloadDescription</key><string>Made by the end-to-end test</string>
<key>PayloadUUID</key><string>${uuid}</string>
<key>PayloadType</key><string>Configuration</string>
<key>PayloadVersion</key><integer>1</integer>
</dict></plist>`
      // The dialog offers any file: this profile is not named .mobileconfig.
      const profile = join(files, 'tools-test.plist')
      writeFileSync(profile, profileText('com.example.tools-test', '6A1E55B0-1C2D-4E3F-8A9B-0C1D2E3F4A5B'))
      const row = page.locator('[data-test=profile-item][data-id="com.example.tools-test"]')
      if (hasXdotool) {
        await page.locator('[data-test=profile-install]').click()
        await answerDialog(page, 'Open File', profile)
        await row.waitFor({ timeout: 30000 })
        assert.deepEqual(dialogs.map((c) => c.args[0]), [''], 'the dialog offers any file')
        assert.ok((await sim.state(udid)).profiles.some((p) => p.identifier === 'com.example.tools-test'))
        await fits()
        await noRawText()
        await shot('profiles')
        await toChinese()
        await page.locator('[data-test=profile-install]', { hasText: '从文件安装' }).waitFor()
        await shot('profiles-zh')
        await toEnglish()
        await row.locator('[data-test=profile-choose]').check()
        await page.locator('[data-test=profile-remove]').click()
        await row.waitFor({ state: 'detached', timeout: 30000 })
        assert.ok(!(await sim.state(udid)).profiles.some((p) => p.identifier === 'com.example.tools-test'))
      } else {
        await shot('profiles')
      }

      // A profile dropped on the window installs from any section: here from the Device section, in Chinese.
      const dropped = join(files, 'dropped.mobileconfig')
      writeFileSync(dropped, profileText('com.example.tools-dropped', '7B2F66C1-2D3E-4F40-9BAC-1D2E3F4A5B6C'))
      await openSection('device')
      await toChinese()
      await page.evaluate((p) => window._tovrax.event(JSON.stringify({ name: 'tovrax:file-drop', data: [40, 40, p] })), [dropped])
      await waitFor('the dropped profile on the device', async () => (await sim.state(udid)).profiles.some((p) => p.identifier === 'com.example.tools-dropped'), 30000)
      await page.locator('.notice', { hasText: '描述文件已安装' }).last().waitFor()
      await page.locator('[data-test=device-section]').waitFor()
      await shot('profiles-dropped-zh')
      await toEnglish()
      await openSection('profiles')
      await page.locator('[data-test=profile-item][data-id="com.example.tools-dropped"]').waitFor({ timeout: 30000 })

      // ---- developer mode off: the page offers to reveal the switch ----
      await openSection('device')
      await page.locator(`[data-test=device-item][data-udid="${offUdid}"]`).click()
      await page.locator('[data-test=detail-name]', { hasText: 'Zed iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('[data-test=devmode-state][data-state=off]').waitFor({ timeout: 30000 })
      assert.equal(await page.locator('[data-test=images-mount]').count(), 0)
      await page.locator('[data-test=devmode-reveal]').click()
      await waitFor('the reveal on the device', async () => (await sim.state(offUdid)).devModeReveals === 1)
      await noRawText()
      await page.locator(`[data-test=device-item][data-udid="${udid}"]`).click()
      await page.locator('[data-test=detail-name]', { hasText: 'Renamed iPhone' }).waitFor({ timeout: 30000 })

      // ---- restart: the device goes away and comes back ----
      await openSection('device')
      await page.locator('[data-test=tools-reboot]').click()
      await page.locator('[data-test=reboot-confirm]').waitFor()
      await page.locator('[data-test=reboot-yes]').click()
      await page.locator(`[data-test=device-item][data-udid="${udid}"]`).waitFor({ state: 'detached', timeout: 30000 })
      await page.locator(`[data-test=device-item][data-udid="${udid}"]`).waitFor({ timeout: 30000 })
      assert.ok((await sim.state(udid)).actions.includes('Restart'))
      // Back in the list; selected again it shows its tools.
      await page.locator(`[data-test=device-item][data-udid="${udid}"]`).click()
      await page.locator('[data-test=device-tools] [data-test=devmode-state][data-state=on]').waitFor({ timeout: 30000 })
    })
  } finally {
    rmSync(files, { recursive: true, force: true })
  }
})

test('profiles: a profile the device refuses is told in a sentence, with the device\'s reason as the detail, in both languages', { timeout: 150000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  const files = mkdtempSync(join(tmpdir(), 'tovrax-refused-'))
  // Not a profile: the simulated device refuses it as a real one does, with an error chain.
  const bad = join(files, 'broken.mobileconfig')
  writeFileSync(bad, 'not a profile\n')
  const raw = /[{}]|ErrorDomain|ErrorChain|ErrorCode|MCProfile|Status: /
  try {
    await session(browser, 'profiles-refused', { devices }, async ({ page, program }) => {
      // The file dialog answers the broken file (the program's own dialog is not part of this test).
      const openDialog = methodId('DesktopService.OpenFileDialog')
      await routeCalls(page, { onCall: (call) => (call.id === openDialog ? { Status: 0, Data: bad, Error: '' } : undefined) })
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(program.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Tess iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.nav-item[data-section=profiles]').click()
      await page.locator('[data-test=profiles-section]').waitFor()
      await page.locator('[data-test=profile-install]').click()
      const message = page.locator('[data-test=profile-message]')
      await message.filter({ hasText: /^\s*The device refused to install this profile\s*$/ }).waitFor({ timeout: 30000 })
      const detail = page.locator('[data-test=profile-detail]')
      await detail.locator('summary').click()
      assert.match(await detail.locator('pre').textContent(), /The profile is not valid\./)
      assert.doesNotMatch(await page.locator('body').textContent(), raw)
      await page.screenshot({ path: join(outputDir, 'profiles-refused.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await message.filter({ hasText: /^\s*设备拒绝安装该描述文件\s*$/ }).waitFor()
      await page.screenshot({ path: join(outputDir, 'profiles-refused-zh.png'), fullPage: true })

      // Dropped on the window in another section: the error dialog, with the same sentence and detail.
      await page.locator('.nav-item[data-section=device]').click()
      await page.evaluate((p) => window._tovrax.event(JSON.stringify({ name: 'tovrax:file-drop', data: [40, 40, p] })), [bad])
      const dialog = page.locator('[data-test=error-dialog]')
      await dialog.locator('.dialog-message', { hasText: '设备拒绝安装该描述文件' }).waitFor({ timeout: 30000 })
      assert.match(await dialog.locator('pre').textContent(), /The profile is not valid\./)
      assert.doesNotMatch(await page.locator('body').textContent(), raw)
    })
  } finally {
    rmSync(files, { recursive: true, force: true })
  }
})
