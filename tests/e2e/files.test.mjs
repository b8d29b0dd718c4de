// The files section of the real program against the device simulator: browse the media area down
// to DCIM/100APPLE (by a click on a folder's name and by a double click on its row), pull DCIM into
// a folder picked in the program's folder dialog and compare the bytes with the simulator's, push a
// file into Downloads through the file dialog, a folder the device refuses with its own reason,
// make a folder and delete it, and list a system path. Both languages, at 960 px. Leaves
// test-output/files*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, waitFor, answerDialog } from './helpers.mjs'

const devices = ['udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB']
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

// The simulator's sample photo.
const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(2048, 0x11), Buffer.from([0xff, 0xd9])])

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('files section: browse, pull through the folder dialog, push, new folder and delete', { timeout: 240000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is missing') }, async () => {
  const local = mkdtempSync(join(tmpdir(), 'tovrax-files-'))
  try {
    await session(browser, 'files', { devices }, async ({ program: p, page }) => {
      const rows = page.locator('[data-test=files-row]')
      const row = (name) => page.locator(`[data-test=files-row][data-name="${name}"]`)
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.nav-item[data-section=files]').click()
      await page.locator('[data-test=files-section]').waitFor()

      // The root: folders first, the link to DCIM shown as a link.
      await row('DCIM').waitFor()
      assert.equal(await row('Photos').getAttribute('data-type'), 'S_IFLNK')
      const names = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-name')))
      assert.ok(names.indexOf('DCIM') < names.indexOf('com.apple.itunes.lock_sync'), `folders first: ${names}`)

      // Down to DCIM/100APPLE and back by the breadcrumbs: a click on a name, a double click on a
      // row (beside the name), and a double click on a name, which opens the folder once.
      const crumbs = async () => (await page.locator('[data-test=files-crumb]').allTextContents()).map((c) => c.trim())
      await row('DCIM').locator('[data-test=files-open]').click()
      await row('100APPLE').locator('td').nth(2).dblclick()
      await row('IMG_0002.JPG').waitFor()
      assert.deepEqual(await crumbs(), ['Media', 'DCIM', '100APPLE'])
      assert.match(await row('IMG_0001.JPG').textContent(), /2\.1 kB/)
      await page.locator('[data-test=files-crumb]').first().click()
      await row('DCIM').waitFor()
      await row('DCIM').locator('[data-test=files-open]').dblclick()
      await row('100APPLE').waitFor()
      await page.waitForTimeout(500)
      assert.deepEqual(await crumbs(), ['Media', 'DCIM'])
      await page.locator('[data-test=files-crumb]').first().click()
      await row('DCIM').waitFor()

      // Pull DCIM into a folder picked in the dialog.
      await row('DCIM').locator('[data-test=files-check]').check()
      await page.locator('[data-test=files-download]').click()
      await answerDialog(page, 'Select Folder', local + '/')
      await waitFor('the pulled photos', () => existsSync(join(local, 'DCIM', '100APPLE', 'IMG_0002.JPG')), 30000)
      await page.locator('[data-test=files-busy]').waitFor({ state: 'detached' })
      for (const f of ['IMG_0001.JPG', 'IMG_0002.JPG'])
        assert.ok(readFileSync(join(local, 'DCIM', '100APPLE', f)).equals(jpeg), `${f} has the device's bytes`)

      // Push a file into Downloads through the file dialog.
      const upload = join(local, 'from-computer.txt')
      writeFileSync(upload, 'pushed from the computer\n')
      await row('Downloads').locator('[data-test=files-open]').click()
      await row('readme.txt').waitFor()
      await page.locator('[data-test=files-upload]').click()
      await answerDialog(page, 'Open File', upload)
      await row('from-computer.txt').waitFor({ timeout: 30000 })
      assert.match(await row('from-computer.txt').textContent(), /25 B/)

      // A folder where a file of that name is: the device's refusal, in the backend's words.
      const message = page.locator('[data-test=files-message]')
      await page.locator('[data-test=files-new-folder]').click()
      await page.locator('[data-test=files-folder-name]').fill('readme.txt')
      await page.locator('[data-test=files-folder-create]').click()
      await message.filter({ hasText: /^\s*A file with this name already exists\s*$/ }).waitFor({ timeout: 20000 })
      // Kept, it follows a switch of language.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await message.filter({ hasText: /^\s*已存在同名文件\s*$/ }).waitFor()
      await page.locator('.titlebar [data-lang=en-US]').click()
      await message.filter({ hasText: /^\s*A file with this name already exists\s*$/ }).waitFor()

      // A new folder, then deleted with confirmation.
      await page.locator('[data-test=files-new-folder]').click()
      await page.locator('[data-test=files-folder-name]').fill('../x')
      await page.locator('[data-test=files-folder-create]').click()
      await page.locator('[data-test=files-folder-error]').waitFor()
      await page.locator('[data-test=files-folder-name]').fill('Work')
      await page.locator('[data-test=files-folder-create]').click()
      await row('Work').waitFor()
      await row('Work').locator('[data-test=files-check]').check()
      await page.locator('[data-test=files-delete]').click()
      await page.locator('[data-test=files-confirm-delete]').waitFor()
      await page.screenshot({ path: join(outputDir, 'files-confirm.png'), fullPage: true })
      await page.locator('[data-test=files-confirm-yes]').click()
      await row('Work').waitFor({ state: 'detached' })

      assert.doesNotMatch(await page.locator('body').textContent(), /afc:|lockdown:|usbmux|i\/o timeout|EOF|status code/)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      await page.screenshot({ path: join(outputDir, 'files.png'), fullPage: true })

      // System files: names only, from the developer tools.
      await page.locator('[data-test=files-tab-system]').click()
      await page.locator('[data-test=files-system-entry]', { hasText: 'private' }).waitFor()
      await page.locator('[data-test=files-system-entry]', { hasText: 'var' }).click()

      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=files-tab-user]', { hasText: '用户文件' }).click()
      await page.locator('[data-test=files-upload]', { hasText: '上传文件' }).waitFor()
      await page.locator('[data-test=files-crumb]', { hasText: '媒体' }).click()
      await row('DCIM').waitFor()
      await row('Downloads').locator('td').nth(2).dblclick()
      await row('readme.txt').waitFor()
      await page.locator('[data-test=files-new-folder]', { hasText: '新建文件夹' }).click()
      await page.locator('[data-test=files-folder-name]').fill('readme.txt')
      await page.locator('[data-test=files-folder-create]').click()
      await message.filter({ hasText: /^\s*已存在同名文件\s*$/ }).waitFor({ timeout: 20000 })
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      await page.screenshot({ path: join(outputDir, 'files-zh.png'), fullPage: true })
    })
  } finally {
    rmSync(local, { recursive: true, force: true })
  }
})

test('files section: a drop uploads and does nothing else; Escape and System files close the forms; one item reads in the singular', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  const local = mkdtempSync(join(tmpdir(), 'tovrax-files-drop-'))
  try {
    await session(browser, 'files-drop', { devices }, async ({ sim, program: p, page }) => {
      const row = (name) => page.locator(`[data-test=files-row][data-name="${name}"]`)
      const notice = (text) => page.locator('[data-test=notice]', { hasText: text })
      const drop = (paths) => page.evaluate((ps) => window._tovrax.event(JSON.stringify({ name: 'tovrax:file-drop', data: [40, 40, ps] })), paths)
      // A valid profile and a monitor recording: outside Files one would be installed, the other opened.
      const profile = join(local, 'dropped.mobileconfig')
      writeFileSync(profile, `<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>PayloadIdentifier</key><string>com.example.files-dropped</string><key>PayloadDisplayName</key><string>Dropped</string>
<key>PayloadUUID</key><string>0C7E2B9A-3F1D-4E5A-9B8C-7D6E5F4A3B2C</string><key>PayloadType</key><string>Configuration</string>
<key>PayloadVersion</key><integer>1</integer></dict></plist>`)
      const recording = join(local, 'recording.json')
      writeFileSync(recording, '{}\n')
      const note = join(local, 'notaprofile.txt')
      writeFileSync(note, 'just text\n')
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.nav-item[data-section=files]').click()
      await row('Downloads').locator('[data-test=files-open]').click()
      await row('readme.txt').waitFor()

      await drop([profile, recording])
      await row('dropped.mobileconfig').waitFor({ timeout: 30000 })
      await row('recording.json').waitFor()
      await notice('Uploaded 2 items.').waitFor()
      // Nothing else happened: no installation on the device, still in Files, no other notice.
      await page.waitForTimeout(1500)
      assert.ok(!(await sim.state('00008110-000A1B2C3D4E5F60')).profiles.some((x) => x.identifier === 'com.example.files-dropped'), 'the profile was not installed')
      await page.locator('[data-test=files-section]').waitFor()
      const notices = (await page.locator('[data-test=notice]').allTextContents()).map((s) => s.trim())
      assert.deepEqual(notices.filter((n) => n !== 'Settings saved'), ['Uploaded 2 items.'])

      // One file, one item.
      await drop([note])
      await row('notaprofile.txt').waitFor({ timeout: 30000 })
      await notice('Uploaded 1 item.').waitFor()
      await row('notaprofile.txt').locator('[data-test=files-check]').check()
      await page.locator('[data-test=files-delete]').click()
      const confirm = page.locator('[data-test=files-confirm-delete]')
      await confirm.filter({ hasText: 'Delete 1 item from the device? This cannot be undone.' }).waitFor()
      // Escape takes back the confirmation, then closes the New folder form.
      await page.keyboard.press('Escape')
      await confirm.waitFor({ state: 'detached' })
      const form = page.locator('[data-test=files-folder-form]')
      await page.locator('[data-test=files-new-folder]').click()
      await page.locator('[data-test=files-folder-name]').fill('Half typed')
      await page.keyboard.press('Escape')
      await form.waitFor({ state: 'detached' })
      assert.equal(await row('Half typed').count(), 0)
      // System files have no New folder: the open form closes with the switch, and stays closed back.
      await page.locator('[data-test=files-new-folder]').click()
      await form.waitFor()
      await page.locator('[data-test=files-tab-system]').click()
      await form.waitFor({ state: 'detached' })
      // A drop there is not uploaded, and says so.
      await drop([note])
      await notice('The dropped files were not uploaded').waitFor()
      await page.locator('[data-test=files-tab-user]').click()
      await row('readme.txt').waitFor()
      assert.equal(await form.count(), 0)

      // Outside Files a file the page does nothing with is named, in the page's language.
      await page.locator('.nav-item[data-section=device]').click()
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await drop([note])
      await notice('未处理 notaprofile.txt：').waitFor()
      await page.screenshot({ path: join(outputDir, 'files-drop-unused-zh.png') })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await notice('Nothing was done with notaprofile.txt: drop a configuration profile (.mobileconfig)').waitFor()
    })
  } finally {
    rmSync(local, { recursive: true, force: true })
  }
})
