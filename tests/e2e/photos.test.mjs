// The Photos, Installed apps and Home screen views of backup data in the real program against the
// device simulator and the sample phone's record: thumbnails loading as tiles show, a live photo's
// clip, a folder export through the folder dialog, the app search and the home screen's dock, pages
// and folder. Leaves test-output/photos.png and test-output/homescreen.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, xdotool, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
async function waitUntil(check, ms = 30000) {
  const end = Date.now() + ms
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out')
    await sleep(200)
  }
}

// Pastes a path into the open "Save File" dialog and accepts it; answers the dialog's window id.
async function answerSaveWindow(page, path) {
  await page.evaluate((text) => window.go.app.WriteClipboard(text), path)
  await waitUntil(() => xdotool(['search', '--name', '^Save File$']))
  const id = xdotool(['search', '--name', '^Save File$']).split('\n')[0]
  xdotool(['windowactivate', '--sync', id])
  xdotool(['key', '--window', id, 'ctrl+l'])
  await sleep(500)
  xdotool(['type', '/'])
  await sleep(500)
  xdotool(['key', 'ctrl+a'])
  xdotool(['key', 'ctrl+v'])
  await sleep(500)
  xdotool(['key', 'Return'])
  return id
}

async function openView(page, view) {
  const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
  await record.waitFor({ timeout: 20000 })
  if ((await record.getAttribute('aria-expanded')) !== 'true') await record.locator('button.record').click()
  await page.locator(`[data-test=backupdata-view-item][data-view=${view}]`).click()
}

test('photos, apps and home screen of a backup', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the folder dialog') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-photos-'))
  try {
    await session(browser, 'photos', { devices }, async ({ program: p, page }) => {
      await page.setViewportSize({ width: 960, height: 900 })
      await page.goto(p.url)
      const dataDir = await dataFolder(page)
      execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await page.locator('.nav-item[data-section=backupdata]').click()

      // The grid: every tile gets its thumbnail; the live photo's badge plays its clip.
      await openView(page, 'photos')
      const tiles = page.locator('[data-test=photo-tile]')
      await tiles.first().waitFor({ timeout: 20000 })
      assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => e.dataset.name)), ['IMG_0001.HEIC', 'IMG_0002.JPG', 'IMG_0003.MP4'])
      await page.waitForFunction(() => document.querySelectorAll('[data-test=photo-thumb]').length === 3, null, { timeout: 20000 })
      const loaded = await page.locator('[data-test=photo-thumb]').evaluateAll((els) => els.every((i) => i.complete && i.naturalWidth > 0))
      assert.ok(loaded)
      assert.equal(await page.locator('[data-test=photo-live]').count(), 1)
      await page.locator('[data-test=photo-live]').click()
      const clip = page.locator('[data-test=photo-clip]')
      await clip.waitFor({ timeout: 20000 })
      assert.match(await clip.getAttribute('src'), /^data:video\/quicktime;base64,/)
      assert.ok(await fitsWidth(page))

      // A folder export of all three: the notice counts them.
      await page.locator('[data-test=photos-select-all]').click()
      await page.locator('[data-test=photos-export]').click()
      await answerDialog(page, 'Select Export Folder', work)
      await page.locator('[data-test=photos-notice]', { hasText: `3 of 3 copied to ${work}` }).waitFor({ timeout: 20000 })
      assert.deepEqual(readdirSync(work).sort(), ['Beach.JPG', 'IMG_0001.HEIC', 'IMG_0001.MOV', 'IMG_0003.MP4'])
      await page.screenshot({ path: join(outputDir, 'photos.png'), fullPage: true })

      // Chinese: the same view in the other language.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=photos-export]', { hasText: '导出到文件夹' }).waitFor()
      assert.ok(await fitsWidth(page))
      await page.locator('.titlebar [data-lang=en-US]').click()

      // Installed apps: the search narrows the list.
      await openView(page, 'installed-apps')
      const rows = page.locator('[data-test=installedapp-row]')
      await rows.first().waitFor({ timeout: 20000 })
      assert.equal(await rows.count(), 3)
      await page.locator('[data-test=installedapps-search]').fill('tide')
      await page.waitForFunction(() => document.querySelectorAll('[data-test=installedapp-row]').length === 1)
      assert.equal(await rows.first().getAttribute('data-id'), 'com.example.tidepool')

      // Home screen: the dock, two pages, the folder that opens, the widget stack and the wallpaper.
      await openView(page, 'homescreen')
      const pages = page.locator('[data-test=homescreen-page]')
      await pages.first().waitFor({ timeout: 20000 })
      assert.equal(await pages.count(), 2)
      assert.equal(await pages.first().locator('[data-test=homescreen-dock-item]').count(), 4)
      assert.match(await pages.first().evaluate((el) => el.style.backgroundImage), /data:image\/jpeg;base64,/)
      await pages.first().locator('[data-test=homescreen-item][data-type=widget]').waitFor()
      await pages.first().locator('[data-test=homescreen-item][data-type=folder]').click()
      const folder = page.locator('[data-test=homescreen-folder]')
      await folder.waitFor()
      assert.equal(await folder.locator('[data-test=homescreen-folder-item]').count(), 4)
      await pages.nth(1).locator('[data-test=homescreen-item][data-type=webclip][data-name="Tide Times"]').waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'homescreen.png'), fullPage: true })

      // The images format: each page saved as a PNG through the save dialog.
      await page.locator('[data-test=homescreen-save-images]').click()
      // The second dialog opens as the first closes, under the same title: the first is answered
      // by window id and the shared helper then answers the second.
      const first = await answerSaveWindow(page, join(work, 'page1.png'))
      await waitUntil(() => xdotool(['search', '--name', '^Save File$']).split('\n')[0] !== first)
      await answerDialog(page, 'Save File', join(work, 'page2.png'))
      await page.locator('[data-test=homescreen-save-note]', { hasText: '2 page images saved' }).waitFor({ timeout: 20000 })
      for (const f of ['page1.png', 'page2.png']) {
        assert.deepEqual([...readFileSync(join(work, f)).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
      }
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=homescreen-page] figcaption', { hasText: '第 1 页' }).waitFor()
      assert.ok(await fitsWidth(page))
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
