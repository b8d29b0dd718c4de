// The Data section in the real program against the device simulator and the sample phone's
// record: the record's data types in order, a type without a view of its own as a table, contacts
// exported to Excel (read back by openpyxl with their pictures), photos exported as CSV with their
// media (the file ends inside its media folder), the keychain's warning, both languages at 960 px.
// Leaves test-output/data-section.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, dataFolder, passSettings, session, answerDialog, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const readers = join(import.meta.dirname, '..', 'export', 'independent_readers.py')
const dataTypes = ['sms', 'contacts', 'photos', 'safari', 'safari-history', 'safari-tabs', 'calendar', 'callhistory', 'notes',
  'reminders', 'voicememos', 'health', 'tcc', 'installed-apps', 'homescreen', 'accounts', 'keychain']

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

// What Debian's own readers find in an exported file.
function readBack(kind, file) {
  const out = `${file}.reader.json`
  execFileSync('/usr/bin/python3', [readers, kind, file, out])
  return JSON.parse(readFileSync(out, 'utf8'))
}

async function openView(page, key) {
  await page.locator(`[data-test=backupdata-view-item][data-view=${key}]`).click()
  await page.locator(`[data-test=backupdata-view][data-view=${key}]`).waitFor()
}

async function tableOf(page, key) {
  const table = page.locator(`[data-test=data-table-view][data-type=${key}]`)
  await table.locator('[data-test=data-table-row]').first().waitFor({ timeout: 20000 })
  return table
}

async function exportAs(table, format) {
  await table.locator('[data-test=export-open]').click()
  await table.locator(`[data-test=export-format][data-format=${format}]`).click()
}

// The final path the notice names.
async function savedPath(table) {
  const note = table.locator('[data-test=export-notice][data-kind=ok]')
  await note.waitFor({ timeout: 30000 })
  const text = await note.locator('.xn-text').innerText()
  assert.match(text, /^Saved to \//)
  return text.slice('Saved to '.length)
}

test('data section: the types of the sample record, tables and their exports', { timeout: 240000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the dialogs') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-data-'))
  try {
    await session(browser, 'datasection', { devices }, async ({ program: p, page }) => {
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

      // The types the tree holds, in the page's order (the sample phone holds every one).
      const items = record.locator('[data-test=backupdata-view-item]')
      await items.first().waitFor()
      await page.waitForFunction((n) => document.querySelectorAll('[data-test=backupdata-view-item]').length >= n, dataTypes.length)
      const keys = await items.evaluateAll((els) => els.map((e) => e.dataset.view))
      assert.deepEqual(keys.filter((k) => dataTypes.includes(k)), dataTypes)

      // A type without a view of its own is a table at once.
      await openView(page, 'safari-history')
      const history = await tableOf(page, 'safari-history')
      assert.equal(await page.locator('[data-test=backupdata-modes]').count(), 0)
      await history.locator('th', { hasText: 'Visited' }).first().waitFor()
      // Accounts: their own view first, the table beside it.
      await openView(page, 'accounts')
      await page.locator('[data-test=accounts-view]').waitFor()
      await page.locator('[data-test=backupdata-mode-table]').click()
      const accounts = await tableOf(page, 'accounts')
      await accounts.locator('th', { hasText: 'Description' }).first().waitFor()

      // Contacts: the table beside the contacts view, all selected, exported to Excel.
      await openView(page, 'contacts')
      await page.locator('[data-test=contacts-view]').waitFor()
      await page.locator('[data-test=backupdata-mode-table]').click()
      const contacts = await tableOf(page, 'contacts')
      assert.equal(await contacts.locator('[data-test=data-table-row]').count(), 5)
      assert.ok(await contacts.locator('[data-test=export-open]').isDisabled())  // nothing selected yet
      await contacts.locator('[data-test=data-table-all]').check()
      await contacts.locator('[data-test=export-open]').click()
      const offered = await contacts.locator('[data-test=export-format]').evaluateAll((els) => els.map((e) => e.dataset.format))
      assert.deepEqual(offered, ['vcf', 'excel', 'csv', 'txt', 'json', 'sql'])
      await contacts.locator('[data-test=export-format][data-format=excel]').click()
      await answerDialog(page, 'Export Excel', join(work, 'people.xlsx'))
      const workbook = await savedPath(contacts)
      assert.equal(workbook, join(work, 'people', 'people.xlsx'))  // the pictures went beside it, so it moved in
      assert.ok(readdirSync(join(work, 'people', 'avatars')).length > 0)
      const wb = readBack('xlsx', workbook)
      assert.equal(wb.sheets[0].name, 'contacts')
      assert.equal(wb.sheets[0].rows.length, 6)
      assert.equal(wb.sheets[0].rows[0].length, 12)
      assert.equal(wb.sheets[0].rows[0][0], 'Name')
      assert.ok(wb.sheets[0].rows.some((r) => r[0] === 'Lovelace Ada'))
      assert.ok(Object.keys(wb.media).length > 0)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'data-section.png'), fullPage: true })

      // Photos as CSV with their media: the file ends inside the folder named after it.
      await openView(page, 'photos')
      await page.locator('[data-test=backupdata-mode-table]').click()
      const photos = await tableOf(page, 'photos')
      const count = await photos.locator('[data-test=data-table-row]').count()
      await photos.locator('[data-test=data-table-all]').check()
      await exportAs(photos, 'csv')
      await answerDialog(page, 'Export CSV', join(work, 'photos.csv'))
      const csvPath = await savedPath(photos)
      assert.equal(csvPath, join(work, 'photos', 'photos.csv'))
      assert.ok(!existsSync(join(work, 'photos.csv')))
      const rows = readBack('csv', csvPath)
      assert.equal(rows.length, count + 1)
      assert.equal(rows[0][1], 'File')
      for (const r of rows.slice(1).filter((r) => r[1].startsWith('media/'))) assert.ok(existsSync(join(work, 'photos', r[1])), r[1])
      assert.ok(rows.slice(1).some((r) => r[1].startsWith('media/')))
      await photos.locator('[data-test=export-reveal]').waitFor()

      // A failed export shows the backend's translated reason (disk full here), never a fixed text
      // nor the raw error; in both languages.
      const failWith = (text) => page.evaluate((t) => {
        window.__export = window.__export ?? window.go.backup.ExportUnbackData
        window.go.backup.ExportUnbackData = async () => ({ Status: 1, Data: t, Error: 'write photos.csv: no space left on device' })
      }, text)
      const full = 'Not enough disk space on this computer. Free some space and try again'
      await failWith(full)
      await exportAs(photos, 'csv')
      const failed = photos.locator('[data-test=export-notice][data-kind=bad]')
      await failed.filter({ hasText: full }).waitFor()
      assert.doesNotMatch(await failed.textContent(), /no space left|The export failed/)
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await failWith('电脑磁盘空间不足，请清理空间后重试')
      await exportAs(photos, 'csv')
      await failed.filter({ hasText: '电脑磁盘空间不足，请清理空间后重试' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'data-section-export-failed-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await page.evaluate(() => (window.go.backup.ExportUnbackData = window.__export))

      // Recordings into a folder: the folder dialog, then the summary of the copies.
      await openView(page, 'voicememos')
      await page.locator('[data-test=backupdata-mode-table]').click()
      const memos = await tableOf(page, 'voicememos')
      await memos.locator('[data-test=data-table-all]').check()
      await exportAs(memos, 'files')
      const dest = join(work, 'memos')
      execFileSync('mkdir', ['-p', dest])
      await answerDialog(page, 'Select Export Folder', dest)
      await memos.locator('[data-test=export-notice][data-kind=ok]', { hasText: 'Copied 3 of 3 files' }).waitFor({ timeout: 30000 })
      assert.equal(readdirSync(dest).length, 3)

      // The home screen's pictures are its own view's: the menu leads there.
      await openView(page, 'homescreen')
      await page.locator('[data-test=backupdata-mode-table]').click()
      const home = await tableOf(page, 'homescreen')
      await home.locator('[data-test=data-table-all]').check()
      await exportAs(home, 'images')
      await page.locator('[data-test=backupdata-mode-view][aria-selected=true]').waitFor()
      // The view it leads to says why the user is there.
      await page.locator('[data-test=homescreen-view] [data-test=homescreen-images-hint]', { hasText: 'Save pages as images' }).waitFor()
      await page.locator('[data-test=homescreen-save-images]').waitFor()
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=homescreen-images-hint]', { hasText: '将各页存为图片' }).waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'data-section-homescreen-hint-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()

      // The keychain warns before any password leaves the program, and a cancel writes nothing.
      await openView(page, 'keychain')
      await page.locator('[data-test=keychain-view]').waitFor()
      await page.locator('[data-test=backupdata-mode-table]').click()
      const keychain = await tableOf(page, 'keychain')
      await keychain.locator('[data-test=data-table-all]').check()
      await exportAs(keychain, 'csv')
      await keychain.locator('[data-test=keychain-warning]', { hasText: 'plain, readable text' }).waitFor()
      await keychain.locator('[data-test=keychain-cancel]').click()
      assert.equal(await keychain.locator('[data-test=keychain-warning]').count(), 0)

      // Chinese: the same section in the other language, still within 960 px.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await openView(page, 'safari-tabs')
      const tabs = await tableOf(page, 'safari-tabs')
      await tabs.locator('th', { hasText: '标题' }).first().waitFor()
      await tabs.locator('[data-test=export-open]', { hasText: '导出' }).waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'data-section-zh.png'), fullPage: true })
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
