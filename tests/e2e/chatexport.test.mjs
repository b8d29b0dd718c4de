// The chat Export menus in the real program against the device simulator and the sample phone's
// record: a WhatsApp and a WeChat chat exported as an HTML page and as a workbook through the save
// dialog, the ticked WeChat contacts as a workbook, a cancelled dialog that shows nothing, both
// languages at 960 px. Each page is opened from where it was placed and loads every picture;
// each workbook is read by openpyxl. Leaves test-output/chatexport-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, session, answerDialog, waitFor, xdotool, sleep, sampleDevices as devices, fitsWidth } from './helpers.mjs'
import { openSampleView } from './sampleviews.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const anna = '15550002222@s.whatsapp.net'

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

// Runs one export through the menu and the real save dialog; answers the path the page reports.
async function exportThrough(page, menu, format, title, target) {
  await menu.locator('[data-test=chat-export-open]').click()
  await menu.locator(`[data-test=chat-export-format][data-format=${format}]`).click()
  await answerDialog(page, title, target)
  const note = menu.locator('[data-test=chat-export-notice][data-ok=true]')
  await note.waitFor({ timeout: 30000 })
  const text = await note.locator('.xn-text').textContent()
  return text.replace(/^Saved to /, '')
}

// The page opened in chromium from its place: every picture loads.
async function checkPage(path, shot) {
  const viewer = await browser.newPage()
  try {
    await viewer.setViewportSize({ width: 960, height: 900 })
    await viewer.goto(pathToFileURL(path).href)
    await viewer.waitForFunction(() => [...document.images].every((i) => i.complete))
    const images = await viewer.locator('img').count()
    assert.ok(images > 0, 'the page shows pictures')
    assert.deepEqual(await viewer.locator('img').evaluateAll((els) => els.filter((i) => !i.naturalWidth).map((i) => i.src)), [])
    await viewer.screenshot({ path: join(outputDir, shot), fullPage: true })
  } finally {
    await viewer.close()
  }
}

// openpyxl's view of the workbook (through the export tests' reader, which takes the picture
// anchors from the drawing parts): rows, and the (column, row) anchors counted from 0.
function readWorkbook(path) {
  const reader = new URL('../export/independent_readers.py', import.meta.url).pathname
  const out = path + '.reader.json'
  execFileSync('/usr/bin/python3', [reader, 'xlsx', path, out])
  const x = JSON.parse(readFileSync(out, 'utf8'))
  return { rows: x.sheets[0].rows, anchors: Object.values(x.drawings).flat().map(([c, r]) => [c, r]) }
}

test('chat exports: WhatsApp and WeChat chats as pages and workbooks, ticked WeChat contacts', { timeout: 300000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the save dialog') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-chatexport-'))
  try {
    await session(browser, 'chatexport', { devices }, async ({ program: p, page }) => {
      // WhatsApp: Anna's chat.
      await openSampleView(page, p, 'whatsapp')
      await page.locator(`[data-test=wa-conversation][data-jid="${anna}"] .wa-conv-open`).click()
      await page.locator(`[data-test=wa-chat][data-jid="${anna}"]`).waitFor({ timeout: 20000 })
      const waMenu = page.locator('.wa-main [data-test=chat-export]')
      await waMenu.locator('[data-test=chat-export-open]').click()
      assert.deepEqual(await waMenu.locator('[data-test=chat-export-format]').evaluateAll((els) => els.map((e) => e.dataset.format)),
        ['html', 'excel', 'csv', 'txt', 'json', 'sql'])
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'chatexport-whatsapp-menu.png'), fullPage: true })

      // A cancelled dialog shows nothing.
      await waMenu.locator('[data-test=chat-export-format][data-format=html]').click()
      const dialog = await waitFor('the export dialog', () => xdotool(['search', '--name', '^Export WhatsApp Chat$']), 30000)
      xdotool(['windowactivate', '--sync', dialog.split('\n')[0]])
      xdotool(['key', 'Escape'])
      await waitFor('the dialog to close', () => !xdotool(['search', '--name', '^Export WhatsApp Chat$']), 15000)
      await waMenu.locator('[data-test=chat-export-open]', { hasText: 'Export' }).waitFor()
      await sleep(300)
      assert.equal(await waMenu.locator('[data-test=chat-export-notice]').count(), 0)

      const waPage = await exportThrough(page, waMenu, 'html', 'Export WhatsApp Chat', join(work, 'anna.html'))
      assert.equal(waPage, join(work, 'anna', 'anna.html'))
      assert.ok(!existsSync(join(work, 'anna.html')))
      assert.match(readFileSync(waPage, 'utf8'), /class="poster__live"/)
      await checkPage(waPage, 'chatexport-whatsapp-page.png')

      const waBook = await exportThrough(page, waMenu, 'excel', 'Export WhatsApp Chat to Excel', join(work, 'anna.xlsx'))
      assert.equal(waBook, join(work, 'anna', 'anna.xlsx'))
      const wb = readWorkbook(waBook)
      assert.equal(wb.rows[0].length, 10)
      assert.ok(wb.rows.length > 2)
      assert.ok(wb.anchors.some(([col]) => col === 8), 'a message picture in column I')
      assert.ok(wb.anchors.every(([, row]) => row >= 1), 'no picture in the heading row')

      // WeChat: the friend's chat.
      await page.locator('[data-test=backupdata-view-item][data-view=wechat]').click()
      await page.locator('[data-test=wechat-view]').waitFor()
      await page.locator('[data-test=wechat-chat][data-user=wxid_zhangsan01]').click()
      await page.locator('[data-test=wechat-message]').first().waitFor({ timeout: 20000 })
      const wxMenu = page.locator('.wx-main [data-test=chat-export]')
      const wxPage = await exportThrough(page, wxMenu, 'html', 'Export WeChat Chat', join(work, 'zhangsan.html'))
      assert.equal(wxPage, join(work, 'zhangsan', 'zhangsan.html'))
      await checkPage(wxPage, 'chatexport-wechat-page.png')
      const wxBook = await exportThrough(page, wxMenu, 'excel', 'Export WeChat Chat to Excel', join(work, 'zhangsan.xlsx'))
      const wxb = readWorkbook(wxBook)
      assert.equal(wxb.rows[0].length, 11)
      assert.ok(wxb.anchors.some(([col]) => col === 8), 'a message picture in column I')

      // Contacts: the ticked one alone, as a workbook with its picture in column C.
      await page.locator('[data-test=wechat-tab-contacts]').click()
      const contact = page.locator('[data-test=wechat-contact][data-user=wxid_zhangsan01]')
      await contact.waitFor({ timeout: 20000 })
      await contact.locator('[data-test=wechat-contact-tick]').check()
      const cMenu = page.locator('.wx-side [data-test=chat-export]')
      await cMenu.locator('[data-test=chat-export-open]', { hasText: 'Export ticked (1)' }).waitFor()
      const cBook = await exportThrough(page, cMenu, 'excel', 'Export WeChat Contacts to Excel', join(work, 'contacts.xlsx'))
      const cb = readWorkbook(cBook)
      assert.equal(cb.rows.length, 2)
      assert.equal(cb.rows[1][4], 'wxid_zhangsan01')
      assert.ok(cb.anchors.every(([col]) => col === 2))
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'chatexport-wechat-contacts.png'), fullPage: true })

      // Chinese: the same menus in the other language.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await cMenu.locator('[data-test=chat-export-open]', { hasText: '导出勾选的 (1)' }).waitFor()
      await cMenu.locator('[data-test=chat-export-open]').click()
      await cMenu.locator('[data-test=chat-export-format][data-format=excel]', { hasText: 'Excel 工作簿' }).waitFor()
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'chatexport-zh.png'), fullPage: true })
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
