// The Messages view of backup data in the real program against the device simulator and the
// sample phone's record: conversations, the JPEG, the HEIC as PNG, the link card, audio, and an
// HTML export through the save dialog that a browser then shows with every picture loaded.
// Leaves test-output/messages-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth, loadedPicture } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('messages view: sample conversations, pictures, link card and an HTML export', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the save dialog') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-sms-'))
  try {
    await session(browser, 'messages', { devices }, async ({ program: p, page }) => {
      await page.setViewportSize({ width: 960, height: 900 })
      await page.goto(p.url)
      const dataDir = await dataFolder(page)
      execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.titlebar [data-lang=en-US]').click()

      await page.locator('.nav-item[data-section=backupdata]').click()
      const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
      await record.waitFor({ timeout: 20000 })
      await record.locator('button.record').click()
      await page.locator('[data-test=backupdata-view-item][data-view=sms]').click()
      await page.locator('[data-test=sms-view]').waitFor()

      // Conversations by peer, newest first: the group's member, the e-mail peer, the phone number.
      const convs = page.locator('[data-test=sms-conversation]')
      await convs.first().waitFor({ timeout: 20000 })
      assert.deepEqual(await convs.evaluateAll((els) => els.map((e) => e.dataset.peer)),
        ['+15559876543', 'alex@example.com', '+15551234567'])
      await convs.nth(2).locator('.conv-meta', { hasText: '3 messages' }).waitFor()

      // The phone-number conversation: texts only in attributed bodies and the JPEG.
      await convs.nth(2).locator('.conv-open').click()
      await page.locator('[data-test=sms-message-row] .text', { hasText: 'Are we still on for Saturday?' }).waitFor()
      assert.ok(await loadedPicture(page.locator('[data-test=sms-picture][data-name="IMG_0101.JPG"]')))

      // The e-mail conversation: the HEIC shown as PNG, the voice note, the link card without its card pictures.
      await convs.nth(1).locator('.conv-open').click()
      const heic = page.locator('[data-test=sms-picture][data-name="IMG_0102.HEIC"]')
      assert.ok(await loadedPicture(heic))
      assert.match(await heic.getAttribute('src'), /^data:image\/png;base64,/)
      await page.locator('[data-test=sms-audio]').waitFor()
      const card = page.locator('[data-test=sms-link-card]')
      await card.locator('.card-title', { hasText: 'Coastal Trails of the Pacific' }).waitFor()
      await card.locator('.card-service', { hasText: 'example.com' }).waitFor()
      assert.ok(await loadedPicture(card.locator('[data-test=sms-link-icon]')))
      assert.equal(await page.locator('[data-test=sms-message-row][data-id="6"] [data-test=sms-picture]').count(), 0)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'messages-view.png'), fullPage: true })

      // The group: plug-in label and rich title.
      await convs.nth(0).locator('.conv-open').click()
      await page.locator('[data-test=sms-plugin]', { hasText: 'Find My' }).waitFor()
      await page.locator('[data-test=sms-plugin]', { hasText: 'Shared a location' }).waitFor()

      // Chinese: the same view in the other language.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=sms-export]', { hasText: '导出 HTML' }).waitFor()
      await convs.nth(1).locator('.conv-open').click()
      await page.locator('[data-test=sms-link-card]').waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'messages-view-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()

      // Export the e-mail conversation through the save dialog.
      await convs.nth(1).locator('[data-test=sms-conversation-check]').check()
      const target = join(work, 'trail.html')
      await page.locator('[data-test=sms-export]').click()
      await answerDialog(page, 'Export Messages', target)
      await page.locator('[data-test=sms-export-note]', { hasText: 'Saved to' }).waitFor({ timeout: 20000 })
      assert.equal(await page.locator('.sms [role=alert]').count(), 0)
      // The finishing step has placed the page inside the media folder it filled, and says so.
      const placed = join(work, 'trail', 'trail.html')
      assert.ok(!existsSync(target), 'the page stays beside its media folder')
      await page.locator('[data-test=sms-export-note]', { hasText: placed }).waitFor()
      const html = readFileSync(placed, 'utf8')
      assert.match(html, /alex@example\.com/)
      assert.match(html, /Here is the trail map/)
      const media = readdirSync(join(work, 'trail', 'media')).sort()
      assert.ok(media.includes('IMG_0102.HEIC') && media.includes('IMG_0102.HEIC.png'), media.join(', '))

      // There every picture loads.
      const viewer = await browser.newPage()
      try {
        await viewer.goto(pathToFileURL(join(work, 'trail', 'trail.html')).href)
        const pictures = viewer.locator('img')
        assert.ok((await pictures.count()) >= 3)
        await viewer.waitForFunction(() => [...document.images].every((i) => i.complete))
        const broken = await pictures.evaluateAll((els) => els.filter((i) => !i.naturalWidth).map((i) => i.src))
        assert.deepEqual(broken, [])
        await viewer.screenshot({ path: join(outputDir, 'messages-export.png'), fullPage: true })
      } finally {
        await viewer.close()
      }
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})

test('messages view: a conversation of 100,000 messages renders only the rows in view', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'messages-bulk', { devices }, async ({ program: p, page }) => {
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
    const db = join(dataDir, 'backup', udid, '20260101-120000_unback', 'var', 'mobile', 'Library', 'SMS', 'sms.db')
    execFileSync('sqlite3', [db, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
      INSERT INTO message (guid, text, handle_id, service, date, is_from_me)
      SELECT 'bulk-' || i, 'Bulk message ' || i, 1, 'SMS', 700000000000000000 + i * 1000000000, i % 2 FROM n;`])
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await page.locator('.nav-item[data-section=backupdata]').click()
    const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
    await record.waitFor({ timeout: 20000 })
    await record.locator('button.record').click()
    await page.locator('[data-test=backupdata-view-item][data-view=sms]').click()
    const conv = page.locator('[data-test=sms-conversation][data-peer="+15551234567"]')
    await conv.locator('.conv-meta', { hasText: '100003 messages' }).waitFor({ timeout: 60000 })
    await conv.locator('.conv-open').click()
    // Opened at the newest message; the oldest bulk message is far above and not rendered.
    await page.locator('[data-test=sms-message-row] .text', { hasText: 'Are we still on for Saturday?' }).waitFor()
    const rows = page.locator('[data-test=sms-message-row]')
    assert.ok((await rows.count()) < 60, `${await rows.count()} rows rendered`)
    await page.locator('[data-test=sms-chat]').evaluate((el) => { el.scrollTop = 0 })
    await page.locator('[data-test=sms-message-row] .text', { hasText: /^Bulk message 1$/ }).waitFor()
    assert.ok((await rows.count()) < 60)
    await page.screenshot({ path: join(outputDir, 'messages-bulk.png'), fullPage: true })
  })
})
