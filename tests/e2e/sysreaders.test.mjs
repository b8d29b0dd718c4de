// The system-data views of backup data in the real program against the device simulator and the
// sample phone's record: contacts with the avatar, calendar, reminder lists, a recording in the
// player and copied to a folder, permissions, calls and browser data; a vCard and an iCalendar
// file saved through the save dialog and read back by Debian's vobject and icalendar.
// Leaves test-output/sysreaders-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const readers = join(import.meta.dirname, '..', 'readers', 'independent_readers.py')

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

// What Debian's own library reads from an exported file.
function readBack(kind, file) {
  const out = `${file}.json`
  execFileSync('/usr/bin/python3', [readers, kind, file, out])
  return JSON.parse(readFileSync(out, 'utf8'))
}

// xdotool matches window names as regular expressions: the titles' brackets are escaped.
function titlePattern(title) {
  return title.replace(/[()]/g, '\\$&')
}

async function openView(page, key) {
  await page.locator(`[data-test=backupdata-view-item][data-view=${key}]`).click()
  await page.locator(`[data-test=backupdata-view][data-view=${key}]`).waitFor()
}

test('system data views: the sample phone\'s contacts, calendars, reminders, recordings, permissions, calls and browser data', { timeout: 240000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the dialogs') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-sys-'))
  try {
    await session(browser, 'sysreaders', { devices }, async ({ program: p, page }) => {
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

      // Contacts: the linked cards as one, labelled values, the picture fetched when shown.
      await openView(page, 'contacts')
      const items = page.locator('[data-test=contact-item]')
      await items.first().waitFor({ timeout: 20000 })
      assert.equal(await items.count(), 5)
      const details = page.locator('[data-test=contact-details]')
      await details.locator('.contact-name', { hasText: 'Ada Lovelace' }).waitFor()
      await details.locator('[data-test=contact-phones] .label', { hasText: 'Mobile' }).first().waitFor()
      await details.locator('[data-test=contact-addresses] .value', { hasText: 'United Kingdom' }).waitFor()
      const avatar = details.locator('[data-test=contact-avatar]')
      await avatar.waitFor({ timeout: 20000 })
      assert.ok(await avatar.evaluate((img) => img.complete && img.naturalWidth === 16))
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'sysreaders-contacts.png'), fullPage: true })

      const vcf = join(work, 'people.vcf')
      await page.locator('[data-test=contacts-export]').click()
      await answerDialog(page, titlePattern('Export contacts (vCard)'), vcf)
      await page.locator('[data-test=sy-export-note]', { hasText: 'Saved to' }).waitFor({ timeout: 20000 })
      const cards = readBack('vcard', vcf)
      assert.equal(cards.length, 5)
      assert.equal(cards[0].fn, 'Ada Lovelace')
      assert.deepEqual(cards[0].tel, ['+1 555 123 4567', '+44 20 7946 0000'])
      assert.equal(cards[0].note, 'Met at the harbour, by the ferry;\nbring the notes')
      const shown = await avatar.getAttribute('src')
      assert.equal(cards[0].photo, shown.slice(shown.indexOf(',') + 1))

      // Calendar: events by day, and the iCalendar file.
      await openView(page, 'calendar')
      await page.locator('[data-test=calendar-event] .title', { hasText: 'Harbour tour, with Ada; bring tickets' }).waitFor({ timeout: 20000 })
      const ics = join(work, 'calendar.ics')
      await page.locator('[data-test=calendar-export]').click()
      await answerDialog(page, titlePattern('Export calendar (iCalendar)'), ics)
      await page.locator('[data-test=sy-export-note]', { hasText: 'Saved to' }).waitFor({ timeout: 20000 })
      const events = readBack('ics', ics)
      assert.equal(events.length, 3)
      assert.equal(events[0].summary, 'Harbour tour, with Ada; bring tickets')
      assert.equal(events[0].description, 'Meet at pier 3\nBring a coat')
      assert.deepEqual(events[0].dtstart, ['2026-01-02T10:00:00+00:00', 'UTC'])
      assert.equal(new Set(events.map((e) => e.uid)).size, 3)

      // Reminders: by list with priority and state, and their file with unique identifiers.
      await openView(page, 'reminders')
      const group = page.locator('[data-test=reminder-group][data-label="Boat, dock & sails"]')
      await group.waitFor({ timeout: 20000 })
      await page.locator('[data-test=reminder-group][data-label="家庭"]').waitFor()
      await group.locator('[data-test=reminder-priority]', { hasText: 'Priority: High' }).waitFor()
      await group.locator('[data-test=reminder-item][data-done=true]', { hasText: 'Paint the hull' }).waitFor()
      const rem = join(work, 'reminders.ics')
      await page.locator('[data-test=reminders-export]').click()
      await answerDialog(page, titlePattern('Export reminders (iCalendar)'), rem)
      await page.locator('[data-test=sy-export-note]', { hasText: 'Saved to' }).waitFor({ timeout: 20000 })
      const todos = readBack('ics', rem)
      assert.equal(todos.length, 4)
      assert.equal(new Set(todos.map((t) => t.uid)).size, 4)
      assert.equal(todos[0].summary, 'Check the mooring; ropes, fenders')
      await page.screenshot({ path: join(outputDir, 'sysreaders-reminders.png'), fullPage: true })

      // Voice memos: the WAV recording loads into the player; all three copied into a folder.
      await openView(page, 'voicememos')
      const gulls = page.locator('[data-test=memo-item]', { hasText: 'Gulls at the pier' })
      await gulls.waitFor({ timeout: 20000 })
      await page.locator('[data-test=memo-item]', { hasText: 'Morning walk' }).waitFor()
      await gulls.locator('[data-test=memo-play]').click()
      const player = page.locator('[data-test=memo-audio]')
      await player.waitFor({ timeout: 20000 })
      assert.match(await player.getAttribute('src'), /^data:audio\/wav;base64,/)
      await page.waitForFunction(() => document.querySelector('[data-test=memo-audio]')?.readyState >= 1, null, { timeout: 20000 })
      assert.ok(await player.evaluate((a) => Math.abs(a.duration - 1) < 0.05))
      const dest = join(work, 'memos')
      execFileSync('mkdir', ['-p', dest])
      await page.locator('[data-test=memo-all]').check()
      await page.locator('[data-test=memos-copy]').click()
      await answerDialog(page, 'Select Export Folder', dest)
      await page.locator('[data-test=memos-summary]', { hasText: 'Copied 3 of 3' }).waitFor({ timeout: 20000 })
      assert.equal(await page.locator('[data-test=memos-copy-error]').count(), 0)
      assert.deepEqual(readdirSync(dest).sort(), ['Gulls at the pier.wav', 'Morning walk.m4a', 'Note to self.m4a'])
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'sysreaders-voicememos.png'), fullPage: true })

      // Permissions by app with readable service names.
      await openView(page, 'tcc')
      const notes = page.locator('[data-test=permission-app][data-client="com.example.fieldnotes"]')
      await notes.waitFor({ timeout: 20000 })
      await notes.locator('[data-test=permission-grant][data-service=kTCCServiceCamera]', { hasText: 'Camera' }).waitFor()
      await notes.locator('[data-test=permission-grant]', { hasText: 'Limited' }).waitFor()

      // Calls: type, direction and duration; a number without a name is listed too.
      await openView(page, 'callhistory')
      const calls = page.locator('[data-test=call-item]')
      await calls.first().waitFor({ timeout: 20000 })
      assert.equal(await calls.count(), 4)
      const facetime = page.locator('[data-test=call-item][data-id="3"]')
      assert.equal(await facetime.locator('[data-test=call-type]').innerText(), 'FaceTime Video')
      assert.equal(await facetime.locator('[data-test=call-duration]').innerText(), '0:59')
      await page.locator('[data-test=call-item][data-id="2"] [data-test=call-direction]', { hasText: 'Missed' }).waitFor()
      await page.locator('[data-test=call-item][data-id="4"] [data-test=call-duration]', { hasText: '1:00:05' }).waitFor()

      // Browser: bookmarks without the repeated pair, history, tabs with their group.
      await openView(page, 'safari')
      await page.locator('[data-test=bookmark-item]').first().waitFor({ timeout: 20000 })
      assert.equal(await page.locator('[data-test=bookmark-item]').count(), 3)
      await page.locator('[data-test=browser-tab-history]').click()
      assert.equal(await page.locator('[data-test=history-item]').count(), 3)
      await page.locator('[data-test=browser-tab-tabs]').click()
      await page.locator('[data-test=tab-item]', { hasText: 'Ferry times' }).locator('td', { hasText: 'Trip' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'sysreaders-browser.png'), fullPage: true })

      // Chinese: the same views in the other language, still within 960 px.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=browser-tab-bookmarks]', { hasText: '书签' }).waitFor()
      await openView(page, 'contacts')
      await page.locator('[data-test=contact-phones] .label', { hasText: '手机' }).first().waitFor({ timeout: 20000 })
      await page.locator('[data-test=contacts-export]', { hasText: '全部导出为 vCard' }).waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'sysreaders-contacts-zh.png'), fullPage: true })
      await openView(page, 'reminders')
      await page.locator('[data-test=reminder-priority]', { hasText: '优先级：高' }).first().waitFor({ timeout: 20000 })
      await openView(page, 'callhistory')
      await page.locator('[data-test=call-type]', { hasText: 'FaceTime 视频' }).waitFor({ timeout: 20000 })
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'sysreaders-calls-zh.png'), fullPage: true })
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
