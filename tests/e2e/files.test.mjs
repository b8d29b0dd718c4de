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
