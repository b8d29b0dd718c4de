// The Notes view of backup data in the real program against the device simulator and the sample
// phone's record: the list with the untitled note, the checklist, numbered list, table and picture
// of the note pages with the view's own styles, the snippet while a page loads, both languages at
// 960 px, a cancelled and a failed export, and every note exported through the save dialog and
// placed in its media folder; the table mode with each note's text as its CSV export holds it.
// Leaves test-output/notes-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, waitFor, xdotool, sleep, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

// Opens the note with this id and waits for its page (not the snippet) to stand in the body.
async function openNote(page, id) {
  await page.locator(`[data-test=note-item][data-id="${id}"] button.open`).click()
  await page.locator(`[data-test=note-detail][data-id="${id}"] [data-test=note-body][data-state=page]`).waitFor({ timeout: 20000 })
  return page.locator('[data-test=note-body]')
}

test('notes view: the sample notes with checklist, table and picture, and an HTML export of all notes', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the save dialog') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-notes-'))
  try {
    await session(browser, 'notes', { devices }, async ({ program: p, page }) => {
      await page.setViewportSize({ width: 960, height: 900 })
      await page.goto(p.url)
      // The data folder is filled in once the settings load; an empty one would put the sample tree
      // into the working folder.
      const dataDir = await dataFolder(page)
      execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.titlebar [data-lang=en-US]').click()

      // The page of the harbour note is held back until released, to see the snippet meanwhile.
      await page.evaluate(() => {
        const b = window.go.backup
        const read = b.ReadUnbackNote
        let release
        window.__notesHeld = new Promise((r) => (release = r))
        window.__notesRelease = release
        b.ReadUnbackNote = (path, id) => (id === 3 ? window.__notesHeld.then(() => read(path, id)) : read(path, id))
      })

      await page.locator('.nav-item[data-section=backupdata]').click()
      const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
      await record.waitFor({ timeout: 20000 })
      await record.locator('button.record').click()
      await page.locator('[data-test=backupdata-view-item][data-view=notes]').click()
      await page.locator('[data-test=notes-view]').waitFor()

      // Newest first; the note without title or snippet is listed by the start of its text.
      const items = page.locator('[data-test=note-item]')
      await items.first().waitFor({ timeout: 20000 })
      assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.dataset.id)), ['5', '4', '3', '2', '1'])
      await page.locator('[data-test=note-item][data-id="5"] [data-test=note-title]', { hasText: 'just a line' }).waitFor({ timeout: 20000 })
      assert.deepEqual(await page.locator('[data-test=note-title]').allTextContents(),
        ['just a line', 'Manual', 'Harbour', 'Trip plan', 'Shopping'])
      const shopping = items.filter({ has: page.locator('[data-test=note-title]', { hasText: 'Shopping' }) })
      assert.equal(await shopping.locator('[data-test=note-snippet]').textContent(), 'Milk Eggs')
      assert.match(await shopping.locator('[data-test=note-time]').textContent(), /2026/)
      assert.equal(await items.first().locator('[data-test=note-snippet]').count(), 0)
      // The first note opens at once with its page.
      await page.locator('[data-test=note-detail][data-id="5"] [data-test=note-body][data-state=page]', { hasText: 'just a line' }).waitFor({ timeout: 20000 })

      // The checklist with its markers and the done item struck through, the numbering, the inline runs.
      const body = await openNote(page, 1)
      const done = body.locator('p.checklist.checked')
      assert.equal(await done.textContent(), '☑Milk')
      assert.equal(await body.locator('p.checklist:not(.checked)').textContent(), '☐Eggs')
      assert.equal(await done.evaluate((el) => getComputedStyle(el).textDecorationLine), 'line-through')
      assert.equal(await body.locator('p.checklist .mk').first().evaluate((el) => getComputedStyle(el).display), 'inline-block')
      assert.deepEqual(await body.locator('p.numbered .mk').allTextContents(), ['1.', '2.'])
      assert.equal(await body.locator('p.title').textContent(), 'Shopping')
      assert.equal(await body.locator('strong').textContent(), 'Bold')
      // A plain paragraph (class "body") flows as text: the blanks between its runs show.
      assert.equal(await body.locator('p.body').evaluate((el) => el.innerText), 'Bold link orange')
      assert.equal(await body.locator('a').getAttribute('href'), 'https://example.com/tides')
      assert.equal(await body.locator('span[style]', { hasText: 'orange' }).evaluate((el) => getComputedStyle(el).color), 'rgb(255, 128, 0)')
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'notes-checklist.png'), fullPage: true })

      // The table from the attachment's object graph, markup in a cell kept as text.
      const table = (await openNote(page, 2)).locator('table')
      assert.deepEqual(await table.locator('tr').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))),
        [['Day', 'Place'], ['Mon', 'Harbour'], ['Tue', 'Cliffs & <caves>']])
      assert.equal(await table.locator('td').first().evaluate((el) => getComputedStyle(el).borderTopStyle), 'solid')
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'notes-table.png'), fullPage: true })

      // While the harbour note's page is held, its snippet stands in the body; then the picture.
      await page.locator('[data-test=note-item][data-id="3"] button.open').click()
      await page.locator('[data-test=note-body][data-state=loading]', { hasText: 'View from the pier' }).waitFor()
      await page.evaluate(() => window.__notesRelease())
      const picture = (await openNote(page, 3)).locator('img')
      await picture.waitFor()
      assert.ok(await picture.evaluate((img) => img.complete && img.naturalWidth > 0))
      assert.equal(await picture.evaluate((img) => getComputedStyle(img).display), 'block')
      await page.locator('[data-test=note-body] p', { hasText: 'View from the pier' }).waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'notes-picture.png'), fullPage: true })

      // The PDF has no picture: a placeholder with its file name.
      assert.equal(await (await openNote(page, 4)).locator('.attach').textContent(), 'Manual.pdf')

      // Chinese: the same view in the other language, the untitled note in its words.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=notes-export]', { hasText: '全部导出为 HTML' }).waitFor()
      assert.equal(await page.locator('[data-test=note-title]').first().textContent(), 'just a line')
      await openNote(page, 1)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'notes-view-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()

      // The page asks for the shown note, or the ticked ones, by id; a failure is said in the
      // page's words, never with the backend's text.
      await page.evaluate(() => {
        const b = window.go.backup
        window.__notesExport = b.ExportUnbackData
        window.__notesAsked = []
        b.ExportUnbackData = async (path, key, format, items) => {
          window.__notesAsked.push(`${key} ${format} ${items}`)
          return { Status: 1, Data: 'open notes_x.html: permission denied', Error: 'open notes_x.html: permission denied' }
        }
      })
      const note = page.locator('[data-test=notes-export-note]')
      await page.locator('[data-test=note-export-this]').click()
      await note.waitFor()
      assert.match(await note.textContent(), /could not be exported/)
      assert.doesNotMatch(await page.locator('[data-test=notes-view]').textContent(), /permission denied/)
      await page.locator('[data-test=note-item][data-id="2"] [data-test=note-check]').check()
      await page.locator('[data-test=note-item][data-id="3"] [data-test=note-check]').check()
      await page.locator('[data-test=notes-export]', { hasText: 'Export selected (2)' }).click()
      await waitFor('the second export', () => page.evaluate(() => window.__notesAsked.length === 2))
      assert.deepEqual(await page.evaluate(() => window.__notesAsked), ['notes html [1]', 'notes html [3,2]'])
      await page.locator('[data-test=notes-select-all]').check()
      await page.locator('[data-test=notes-select-all]').uncheck()
      await page.evaluate(() => (window.go.backup.ExportUnbackData = window.__notesExport))

      // A cancelled dialog leaves nothing on the page.
      await page.locator('[data-test=notes-export]').click()
      const dialog = await waitFor('the Export Notes dialog', () => xdotool(['search', '--name', '^Export Notes$']), 30000)
      xdotool(['windowactivate', '--sync', dialog.split('\n')[0]])
      xdotool(['key', 'Escape'])
      await waitFor('the dialog to close', () => !xdotool(['search', '--name', '^Export Notes$']), 15000)
      await page.locator('[data-test=notes-export]', { hasText: 'Export all as HTML' }).waitFor()
      await sleep(300)
      assert.equal(await note.count(), 0)

      // Every note through the save dialog: five note blocks; the page is moved into the folder
      // that holds its picture and the PDF under media, and answers its new place.
      const target = join(work, 'notes.html')
      const placed = join(work, 'notes', 'notes.html')
      await page.locator('[data-test=notes-export]').click()
      await answerDialog(page, 'Export Notes', target)
      await page.locator('[data-test=notes-export-note]', { hasText: `Saved to ${placed}` }).waitFor({ timeout: 20000 })
      assert.ok(!existsSync(target))
      const html = readFileSync(placed, 'utf8')
      assert.equal(html.match(/<div class="note">/g)?.length, 5)
      assert.match(html, /<h2>\(Untitled\)<\/h2>/)
      assert.match(html, /Cliffs &amp; &lt;caves&gt;/)
      assert.doesNotMatch(html, /src="data:/)
      const media = readdirSync(join(work, 'notes', 'media')).sort()
      assert.ok(media.includes('Manual.pdf') && media.some((f) => /^image.*\.jpe?g$/.test(f)), media.join(', '))

      // Opened from there, the page shows its picture and links the PDF.
      const viewer = await browser.newPage()
      try {
        await viewer.goto(pathToFileURL(placed).href)
        await viewer.waitForFunction(() => document.images.length > 0 && [...document.images].every((i) => i.complete))
        assert.deepEqual(await viewer.locator('img').evaluateAll((els) => els.filter((i) => !i.naturalWidth).map((i) => i.src)), [])
        assert.equal(await viewer.locator('a', { hasText: 'Manual.pdf' }).count(), 1)
        await viewer.screenshot({ path: join(outputDir, 'notes-export.png'), fullPage: true })
      } finally {
        await viewer.close()
      }

      // The table shows the columns the notes export fills, each note's text as the CSV export
      // holds it (the whole checklist, the untitled note's line), and no column empty on every row.
      await page.locator('[data-test=backupdata-mode-table]').click()
      const grid = page.locator('[data-test=data-table-view][data-type=notes]')
      await grid.locator('[data-test=data-table-row]').first().waitFor({ timeout: 20000 })
      const heads = async () => (await grid.locator('thead th').allTextContents()).slice(1)
      assert.deepEqual(await heads(), ['ID', 'Title', 'Modified', 'Text'])
      const textColumn = 4
      const tableRows = () => grid.locator('[data-test=data-table-row]').evaluateAll((rows) =>
        rows.map((r) => [...r.cells].slice(1).map((c) => c.textContent)))
      await grid.locator('[data-test=data-table-all]').check()
      await grid.locator('[data-test=export-open]').click()
      await grid.locator('[data-test=export-format][data-format=csv]').click()
      await answerDialog(page, 'Export CSV', join(work, 'notes.csv'))
      const saved = grid.locator('[data-test=export-notice][data-kind=ok]')
      await saved.waitFor({ timeout: 30000 })
      const csvPath = (await saved.locator('.xn-text').innerText()).replace(/^Saved to /, '')
      const out = `${csvPath}.json`
      execFileSync('/usr/bin/python3', [join(import.meta.dirname, '..', 'export', 'independent_readers.py'), 'csv', csvPath, out])
      const [csvHead, ...csvRows] = JSON.parse(readFileSync(out, 'utf8'))
      const content = csvHead.indexOf('Content')
      const exported = Object.fromEntries(csvRows.map((r) => [r[csvHead.indexOf('Title')], r[content]]))
      assert.match(exported.Shopping, /Milk[\s\S]*Eggs[\s\S]*Bold/)
      // The texts come note by note: wait until each row's text is the exported one.
      await waitFor('the notes\' texts', async () => {
        const rows = await tableRows()
        return rows.length === csvRows.length && rows.every((r) => r[textColumn - 1] === exported[r[1]])
      })
      const rows = await tableRows()
      assert.equal(rows.find((r) => r[1] === '')[textColumn - 1].trim(), 'just a line')
      for (let c = 0; c < rows[0].length; c++) assert.ok(rows.some((r) => r[c].trim()), `column ${c} is empty on every row`)
      assert.ok(await fitsWidth(page))
      // The texts stand at the right of the box, which scrolls sideways.
      const toText = () => grid.locator('.dt-scroll').evaluate((el) => (el.scrollLeft = el.scrollWidth))
      await toText()
      await page.screenshot({ path: join(outputDir, 'notes-tablemode.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await grid.locator('thead th', { hasText: '正文' }).waitFor()
      assert.deepEqual(await heads(), ['ID', '标题', '修改时间', '正文'])
      assert.ok(await fitsWidth(page))
      await toText()
      await page.screenshot({ path: join(outputDir, 'notes-tablemode-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
