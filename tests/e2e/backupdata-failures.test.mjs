// The backup-data views when the record's reads fail, in the real program against the device
// simulator and the sample phone's record: each view shows the answer's own text beside its own
// words in both languages, and its words follow a switch; a retry reads again. Also: the exports'
// and folder copies' failures say why, Permissions rows carry their app's icon, a record's
// contents list the types in the page's order and contact labels follow a language switch.
// Leaves test-output/backupdata-failures-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, session, sampleDevices as devices, fitsWidth, methodId } from './helpers.mjs'
import { assertFailureShown, catalogueReason, failingReads, openSamplePhone, ownReason } from './sampleviews.mjs'

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

const B = (m) => `BackupService.${m}`
const inView = (key, box) => `[data-test=backupdata-view][data-view=${key}] ${box}`

// Every view of a record with the reads that fill it, where it says a read failed, and its own
// words there. The table view's types (Safari history, Safari tabs) read through the general read.
const views = [
  { key: 'sms', reads: ['ReadUnbackSMS'], box: '[data-test=sms-message]', context: ['The messages of this record could not be read.', '无法读取此记录的信息。'] },
  { key: 'contacts', reads: ['ReadUnbackContacts'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'], reason: catalogueReason },
  { key: 'photos', reads: ['ReadUnbackPhotos'], box: '[data-test=photos-message]', context: ['The photo library of this record could not be read.', '无法读取此记录的照片图库。'] },
  { key: 'safari', reads: ['ReadUnbackSafari', 'ReadUnbackSafariHistory', 'ReadUnbackSafariTabs'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'] },
  { key: 'safari-history', reads: ['ReadUnbackData'], box: '[data-test=data-table-failed]', context: ['This data could not be read from the record.', '无法从此记录读取这些数据。'] },
  { key: 'calendar', reads: ['ReadUnbackCalendar'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'] },
  { key: 'callhistory', reads: ['ReadUnbackCallHistory'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'] },
  { key: 'notes', reads: ['ReadUnbackNotes'], box: '[data-test=notes-message]', context: ['The notes of this record could not be read.', '无法读取此记录的备忘录。'] },
  { key: 'reminders', reads: ['ReadUnbackReminders'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'] },
  { key: 'voicememos', reads: ['ReadUnbackVoiceMemos'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'] },
  { key: 'health', reads: ['ReadUnbackHealth'], box: '[data-test=health-message]', context: ['The health data of this record could not be read.', '无法读取此记录的健康数据。'], reason: catalogueReason },
  { key: 'tcc', reads: ['ReadUnbackTCC'], box: '[data-test=read-failure]', context: ['This data could not be read from the record.', '无法从该记录读取这类数据。'] },
  { key: 'installed-apps', reads: ['ReadUnbackInstalledApps'], box: '[data-test=read-failure]', context: ['The app list of this record could not be read.', '无法读取此记录的应用列表。'] },
  { key: 'homescreen', reads: ['ReadUnbackHomeScreen'], box: '[data-test=read-failure]', context: ['The home screen of this record could not be read.', '无法读取此记录的主屏幕。'] },
  { key: 'accounts', reads: ['ReadUnbackAccounts'], box: '[data-test=read-failure]', context: ['This part of the record could not be read.', '无法读取记录的这一部分。'] },
  { key: 'keychain', reads: ['ReadUnbackKeychain'], box: '[data-test=keychain-failed]', context: ['This part of the record could not be read.', '无法读取记录的这一部分。'] },
]

async function openRecord(page) {
  const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
  await record.waitFor({ timeout: 20000 })
  await record.locator('button.record').click()
}

async function openView(page, key) {
  await page.locator(`[data-test=backupdata-view-item][data-view=${key}]`).click()
  await page.locator(`[data-test=backupdata-view][data-view=${key}]`).waitFor()
}

// Opens view `key` on its failed read (`box`), lets the read `read` through and asks again.
async function retryHealed(page, reads, key, box, read) {
  await openView(page, key)
  await page.locator(inView(key, box)).waitFor()
  reads.heal(B(read))
  await page.locator(inView(key, '[data-test=read-failure-retry]')).click()
}

async function start(page, p, routes) {
  const reads = await failingReads(page, routes)
  await openSamplePhone(page, p)
  return reads
}

test('backup-data views: every failed read shows the answer\'s text beside the view\'s own words, in both languages, and reads again', { timeout: 600000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backupdata-failures', { devices }, async ({ program: p, page }) => {
    const reads = await start(page, p)
    // The record list first: its failure, then the retry that lists the record.
    reads.fail(B('GetBackupRecords'), ownReason)
    await page.locator('.nav-item[data-section=backupdata]').click()
    const list = page.locator('[data-test=backupdata-message]')
    await assertFailureShown(page, list, ['The backup records could not be listed.', '无法列出备份记录。'], ownReason)
    reads.heal(B('GetBackupRecords'))
    await list.locator('[data-test=read-failure-retry]').click()

    for (const v of views) for (const m of v.reads) reads.fail(B(m), ownReason)
    reads.fail(B('GetUnbackAvailableTypes'), ownReason)
    reads.fail(B('ListBackupApps'), catalogueReason[0])
    await openRecord(page)
    // The record's contents: both of its reads.
    await assertFailureShown(page, page.locator('[data-test=contents-types-failed]'), ['This part of the record could not be read.', '无法读取记录的这一部分。'], ownReason)
    await assertFailureShown(page, page.locator('[data-test=contents-apps-failed]'), ['This part of the record could not be read.', '无法读取记录的这一部分。'], catalogueReason)

    for (const v of views) {
      if (v.reason) for (const m of v.reads) reads.fail(B(m), v.reason[0])
      await openView(page, v.key)
      await assertFailureShown(page, page.locator(inView(v.key, v.box)), v.context, v.reason ?? ownReason)
      assert.ok(await fitsWidth(page), `${v.key} fits the window`)
    }
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator(inView('keychain', '[data-test=read-failure-context]'), { hasText: '无法读取' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'backupdata-failures-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()

    // A view's table reads through the general read.
    await openView(page, 'contacts')
    await page.locator('[data-test=backupdata-mode-table]').click()
    await assertFailureShown(page, page.locator('[data-test=data-table-failed]'), ['This data could not be read from the record.', '无法从此记录读取这些数据。'], ownReason)

    // A retry reads again: the permissions come, each app with its icon beside it.
    await retryHealed(page, reads, 'tcc', '[data-test=read-failure]', 'ReadUnbackTCC')
    const apps = page.locator('[data-test=permission-app]')
    await apps.first().waitFor({ timeout: 20000 })
    for (const app of await apps.all()) assert.equal(await app.locator('.sy-group .app-icon').count(), 1, `${await app.getAttribute('data-client')} has an icon`)
    // At 960 px a service's name breaks between words, never inside one ("Micropho / ne").
    const broken = await page.locator('[data-test=permission-grant] td.service').evaluateAll((tds) => tds.flatMap((td) => {
      const text = td.firstChild
      const out = []
      for (const m of (text?.textContent ?? '').matchAll(/\S+/g)) {
        const range = document.createRange()
        range.setStart(text, m.index)
        range.setEnd(text, m.index + m[0].length)
        if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) out.push(m[0])
      }
      return out
    }))
    assert.ok(await page.locator('[data-test=permission-grant] td.service', { hasText: 'Microphone' }).count() > 0, 'the sample phone grants the microphone')
    assert.deepEqual(broken, [], 'service names broken inside a word')
    assert.ok(await fitsWidth(page), 'Permissions fits the window')
    await page.locator(inView('tcc', '')).screenshot({ path: join(outputDir, 'backupdata-failures-permissions.png') })

    // Health: the summary read, then each of its other reads failing on its own.
    reads.fail(B('ReadUnbackECGRecords'), ownReason)
    await retryHealed(page, reads, 'health', '[data-test=health-message]', 'ReadUnbackHealth')
    await assertFailureShown(page, page.locator('[data-test=health-ecg-failed]'), ['The ECG recordings could not be read.', '无法读取心电图。'], ownReason)
    assert.equal(await page.locator('[data-test=health-ecg-none]').count(), 0)
    reads.fail(B('ReadUnbackHealthDaily'), ownReason)
    await page.locator('[data-test=health-type] .hl-type').first().click()
    await assertFailureShown(page, page.locator('[data-test=health-chart-failed]'), ['This data type could not be read.', '无法读取此数据类型。'], ownReason)
    reads.heal(B('ReadUnbackHealthDaily'))
    reads.fail(B('ReadUnbackHealthSamples'), ownReason)
    await page.locator('[data-test=health-type] .hl-type').first().click()
    const samples = page.locator('[data-test=health-samples-failed]')
    await assertFailureShown(page, samples, ['The values of this period could not be read.', '无法读取这一时段的数值。'], ownReason)
    // Not drawn as a period without values.
    assert.equal(await page.locator('[data-test=health-chart] .uplot').count(), 0)
    assert.equal(await page.locator('[data-test=health-no-points]').count(), 0)
    reads.heal(B('ReadUnbackHealthSamples'))
    await page.locator('[data-test=health-type] .hl-type').first().click()
    await page.locator('[data-test=health-chart] .uplot canvas').waitFor({ timeout: 20000 })
    reads.heal(B('ReadUnbackECGRecords'))
    await page.locator('[data-test=health-ecg-failed] [data-test=read-failure-retry]').click()
    await page.locator('[data-test=health-ecg]').first().waitFor({ timeout: 20000 })

    // Notes: the whole note's read fails apart from the list.
    reads.fail(B('ReadUnbackNote'), ownReason)
    await retryHealed(page, reads, 'notes', '[data-test=notes-message]', 'ReadUnbackNotes')
    await assertFailureShown(page, page.locator('[data-test=note-unreadable]'), ['The whole note could not be read, so its preview is shown.', '无法读取这条备忘录的完整内容，下面显示的是摘要。'], ownReason)
    reads.heal(B('ReadUnbackNote'))
    await page.locator('[data-test=note-unreadable] [data-test=read-failure-retry]').click()
    await page.locator('[data-test=note-body][data-state=page]').waitFor({ timeout: 20000 })
  })
})

test('backup-data exports: a failed export and a folder copy in part say why, in both languages', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backupdata-export-failures', { devices }, async ({ program: p, page }) => {
    const summary = { Copied: 1, Total: 3, DestDir: '/tmp/copies', Error: 'Morning walk.m4a: no such file or directory' }
    // The folder copies answer a summary in part without a dialog; the file exports fail.
    const reads = await start(page, p, {
      onCall: (call) => {
        if (call.id === methodId(B('ExportUnbackVoiceMemos'))) return { Status: 0, Data: summary, Error: '' }
        if (call.id === methodId(B('ExportUnbackData')) && call.args[2] === 'files') return { Status: 0, Data: { ...summary, Copied: 0 }, Error: '' }
      },
    })
    for (const m of ['ExportUnbackContactsVCard', 'ExportUnbackCalendarICS', 'ExportUnbackRemindersICS', 'ExportUnbackHealthDailyExcel'])
      reads.fail(B(m), ownReason)
    reads.fail(B('ExportUnbackData'), ownReason, (args) => args[2] !== 'files')
    reads.fail(B('OpenUnbackDataFolder'), ownReason)
    reads.fail('DesktopService.ExportFile', ownReason)
    await page.locator('.nav-item[data-section=backupdata]').click()
    await openRecord(page)
    // The record's contents: showing its files in the file manager.
    await page.locator('[data-test=contents-open-tree]').click()
    const shownNote = page.locator('[data-test=contents-note]')
    await shownNote.filter({ hasText: `The folder could not be shown: ${ownReason}` }).waitFor({ timeout: 20000 })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await shownNote.filter({ hasText: `无法显示该文件夹：${ownReason}` }).waitFor()
    await page.locator('.titlebar [data-lang=en-US]').click()

    const exports = [
      { key: 'contacts', click: ['[data-test=contacts-export]'], note: '[data-test=sy-export-note]', words: ['The file could not be saved: ', '文件未能保存：'] },
      { key: 'calendar', click: ['[data-test=calendar-export]'], note: '[data-test=sy-export-note]', words: ['The file could not be saved: ', '文件未能保存：'] },
      { key: 'reminders', click: ['[data-test=reminders-export]'], note: '[data-test=sy-export-note]', words: ['The file could not be saved: ', '文件未能保存：'] },
      { key: 'sms', click: ['[data-test=sms-select-all]', '[data-test=sms-export]'], note: '[data-test=sms-export-note]', words: ['The messages could not be exported: ', '无法导出信息：'] },
      { key: 'notes', click: ['[data-test=notes-export]'], note: '[data-test=notes-export-note]', words: ['The notes could not be exported: ', '无法导出备忘录：'] },
      { key: 'health', click: ['[data-test=health-type-check]', '[data-test=health-export]'], note: '[data-test=health-export-note]', words: ['The workbook could not be written: ', '无法写入工作簿：'] },
      { key: 'homescreen', click: ['[data-test=homescreen-save-images]'], note: '[data-test=homescreen-save-note]', words: ['The page images could not be saved: ', '无法保存页面图片：'] },
      { key: 'voicememos', click: ['[data-test=memos-copy]'], note: '[data-test=memos-copy-error]', words: [`Some recordings could not be copied. The first copy that failed: ${summary.Error}`, `部分录音未能复制。第一个失败的复制：${summary.Error}`] },
    ]
    for (const x of exports) {
      await openView(page, x.key)
      for (const c of x.click) await page.locator(inView(x.key, c)).first().click()
      const note = page.locator(inView(x.key, x.note))
      const reason = x.key === 'voicememos' ? '' : ownReason
      await note.filter({ hasText: x.words[0] + reason }).waitFor({ timeout: 20000 })
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await note.filter({ hasText: x.words[1] + reason }).waitFor()
      await page.locator('.titlebar [data-lang=en-US]').click()
      assert.doesNotMatch(await note.innerText(), /raw detail/)
    }

    // The table's folder export that copied nothing names the first error.
    await openView(page, 'photos')
    await page.locator('[data-test=backupdata-mode-table]').click()
    await page.locator('[data-test=data-table-all]').check()
    await page.locator('[data-test=export-open]').click()
    await page.locator('[data-test=export-format][data-format=files]').click()
    const notice = page.locator('[data-test=export-notice][data-kind=bad]')
    await notice.filter({ hasText: `No file could be copied: ${summary.Error}` }).waitFor({ timeout: 20000 })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await notice.filter({ hasText: `没有文件被复制：${summary.Error}` }).waitFor()
    await page.screenshot({ path: join(outputDir, 'backupdata-failures-export-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()
  })
})

test('backup-data views: the record\'s types in the page\'s order, contact labels and colons in the page\'s language', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backupdata-order', { devices }, async ({ program: p, page }) => {
    await start(page, p)
    await page.locator('.nav-item[data-section=backupdata]').click()
    await openRecord(page)

    // The contents list the types as the page orders data types, whatever order they were found in.
    const order = ['sms', 'contacts', 'photos', 'safari', 'safari-history', 'safari-tabs', 'calendar', 'callhistory', 'notes', 'reminders', 'voicememos', 'health', 'tcc', 'installed-apps', 'homescreen', 'accounts', 'keychain']
    const types = page.locator('[data-test=contents-type]')
    await types.first().waitFor({ timeout: 20000 })
    const shown = await types.evaluateAll((els) => els.map((e) => e.dataset.type))
    assert.ok(shown.includes('reminders') && shown.includes('health'), `the sample record holds reminders and health: ${shown}`)
    assert.deepEqual(shown, order.filter((k) => shown.includes(k)))

    // Contacts: the reader's labels are read again after a switch; a label and its value take the
    // language's colon.
    await openView(page, 'contacts')
    await page.locator('[data-test=contact-item]').first().waitFor({ timeout: 20000 })
    const phones = page.locator('[data-test=contact-phones] .label')
    await phones.filter({ hasText: 'Mobile' }).first().waitFor()
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await phones.filter({ hasText: '手机' }).first().waitFor({ timeout: 20000 })
    assert.equal(await phones.filter({ hasText: 'Mobile' }).count(), 0)
    await openView(page, 'reminders')
    const priority = page.locator('[data-test=reminder-priority]').first()
    await priority.waitFor({ timeout: 20000 })
    assert.match(await priority.innerText(), /^优先级：\S/)
    await page.locator('.titlebar [data-lang=en-US]').click()
    assert.match(await priority.innerText(), /^Priority: \S/)

  })
})
