// The Photos, Installed apps and Home screen views of backup data in the real program against the
// device simulator and the sample phone's record: thumbnails loading as tiles show (one of them
// above the 32 MiB a data URL may hold), a live photo's clip, a folder export through the folder
// dialog and one in part that names its first failure, in both languages, the app search and the
// home screen's dock, pages and folder. Leaves test-output/photos.png, photos-zh.png and
// homescreen.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, xdotool, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth, methodId, routeCalls } from './helpers.mjs'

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
      // The live photo's clip as the program answers it.
      const clipCalls = new Set(), clips = []
      await routeCalls(page, {
        onCall: (call) => void (call.id === methodId('BackupService.ReadUnbackPhotoLiveMotion') && clipCalls.add(call.callbackID)),
        onReply: (reply, pass) => {
          if (clipCalls.has(reply.callbackid)) clips.push(String(reply.result?.Data ?? ''))
          pass()
        },
      })
      await page.goto(p.url)
      const dataDir = await dataFolder(page)
      const tree = execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid], { encoding: 'utf8' }).trim().split('\n')[1]
      // IMG_0002.JPG's thumbnail grows past 32 MiB (the picture stays one: what follows its end is
      // not read), and the video loses its thumbnail.
      const media = join(tree, 'var', 'mobile', 'Media')
      const thumbs = join(media, 'PhotoData', 'Thumbnails', 'V2', 'DCIM', '100APPLE')
      appendFileSync(join(thumbs, 'IMG_0002.JPG', '5005.JPG'), Buffer.alloc(33 << 20))
      rmSync(join(thumbs, 'IMG_0003.MP4'), { recursive: true })
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await page.locator('.nav-item[data-section=backupdata]').click()

      // The grid: the photos get their thumbnails, the video without one says so with its size; the
      // live photo's badge plays its clip.
      await openView(page, 'photos')
      const tiles = page.locator('[data-test=photo-tile]')
      await tiles.first().waitFor({ timeout: 20000 })
      assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => e.dataset.name)), ['IMG_0001.HEIC', 'IMG_0002.JPG', 'IMG_0003.MP4'])
      await page.waitForFunction(() => document.querySelectorAll('[data-test=photo-thumb]').length === 2, null, { timeout: 20000 })
      const noThumb = page.locator('[data-test=photo-tile][data-name="IMG_0003.MP4"] [data-test=photo-no-thumb]')
      await noThumb.filter({ hasText: /^\s*No preview · 512 B\s*$/ }).waitFor({ timeout: 20000 })
      await page.waitForFunction(() => [...document.querySelectorAll('[data-test=photo-thumb]')].every((i) => i.complete), null, { timeout: 20000 })
      const loaded = await page.locator('[data-test=photo-thumb]').evaluateAll((els) => els.every((i) => i.complete && i.naturalWidth > 0))
      assert.ok(loaded)
      // The large one comes from the disk, the others inline.
      const big = page.locator('[data-test=photo-tile][data-name="IMG_0002.JPG"] [data-test=photo-thumb]')
      assert.doesNotMatch(await big.getAttribute('src'), /^data:/)
      assert.match(await page.locator('[data-test=photo-tile][data-name="IMG_0001.HEIC"] [data-test=photo-thumb]').getAttribute('src'), /^data:image\/jpeg;base64,/)
      assert.equal(await page.locator('[data-test=photo-live]').count(), 1)
      await page.locator('[data-test=photo-live]').click()
      // The sample's clip is a HEVC stub the browser cannot decode: it comes, and the panel says
      // that it cannot be played rather than showing a black box.
      await page.locator('[data-test=photo-clip-unplayable]').waitFor({ timeout: 20000 })
      assert.equal(clips.length, 1)
      assert.match(clips[0], /^data:video\/quicktime;base64,/)
      assert.equal(await page.locator('[data-test=photo-clip]').count(), 0)
      assert.ok(await fitsWidth(page))

      // A folder export of all three: the notice counts them.
      await page.locator('[data-test=photos-select-all]').click()
      await page.locator('[data-test=photos-export]').click()
      await answerDialog(page, 'Select Export Folder', work)
      await page.locator('[data-test=photos-notice]', { hasText: `3 of 3 copied to ${work}` }).waitFor({ timeout: 20000 })
      assert.deepEqual(readdirSync(work).sort(), ['Beach.JPG', 'IMG_0001.HEIC', 'IMG_0001.MOV', 'IMG_0003.MP4'])
      await page.screenshot({ path: join(outputDir, 'photos.png'), fullPage: true })

      // The video gone from the tree: the copy is done in part, and says which copy failed first.
      rmSync(join(media, 'DCIM', '100APPLE', 'IMG_0003.MP4'))
      const partial = async (folder, title, text) => {
        mkdirSync(folder)
        await page.locator('[data-test=photos-export]').click()
        await answerDialog(page, title, folder)
        const notice = page.locator('[data-test=photos-notice][data-kind=partial]', { hasText: text })
        await notice.waitFor({ timeout: 20000 })
        assert.match(await notice.textContent(), /IMG_0003\.MP4: no such file or directory/)
      }
      await partial(join(work, 'part'), 'Select Export Folder', `2 of 3 copied to ${join(work, 'part')}. The first copy that failed: `)
      assert.ok(await fitsWidth(page))

      // Chinese: the same view in the other language.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=photos-export]', { hasText: '导出到文件夹' }).waitFor()
      await page.locator('[data-test=photos-notice]', { hasText: `已复制 2/3 项到 ${join(work, 'part')}。第一个失败的复制：` }).waitFor()
      await noThumb.filter({ hasText: /^\s*无预览 · 512 B\s*$/ }).waitFor()
      await partial(join(work, 'part-zh'), '选择导出目录', `已复制 2/3 项到 ${join(work, 'part-zh')}。第一个失败的复制：`)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'photos-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()

      // Installed apps: the search narrows the list.
      await openView(page, 'installed-apps')
      const rows = page.locator('[data-test=installedapp-row]')
      await rows.first().waitFor({ timeout: 20000 })
      assert.equal(await rows.count(), 3)
      // At 960 px the type ("System") stays on one line and the icon keeps a gap before the name.
      const layout = await rows.evaluateAll((trs) => trs.map((tr) => {
        const type = tr.querySelector('[data-test=installedapp-type]')
        const range = document.createRange()
        range.selectNodeContents(type)
        const icon = tr.querySelector('.app-icon').getBoundingClientRect()
        const name = tr.querySelector('td.name strong').getBoundingClientRect()
        return { type: type.textContent.trim(), lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size, gap: name.left - icon.right }
      }))
      assert.ok(layout.some((l) => l.type === 'System'), JSON.stringify(layout))
      for (const l of layout) {
        assert.equal(l.lines, 1, `${l.type} on one line`)
        assert.ok(l.gap >= 6, `the icon keeps ${l.gap}px before the name`)
      }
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
