// The WhatsApp view of backup data in the real program against the device simulator and the sample
// phone's record: the owner's avatar, the chats, the group chat paged back to its older messages,
// the live photo, the voice note as audio, the business card, the Calls tab and its export, in
// both languages.
// Leaves test-output/whatsapp-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, session, sampleDevices as devices, fitsWidth, loadedPicture, answerDialog } from './helpers.mjs'
import { assertFailureShown, catalogueReason, failingReads, openSampleView, ownReason } from './sampleviews.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const anna = '15550002222@s.whatsapp.net'
const group = '120363000000000001@g.us'
const cafe = '15550003333@s.whatsapp.net'

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('whatsapp view: chats, an older page, media, the business card and calls', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'whatsapp', { devices }, async ({ program: p, page }) => {
    await openSampleView(page, p, 'whatsapp')
    await page.locator('[data-test=wa-view]').waitFor()

    // The owner's picture and the chats, newest first; the business edition's chat is not among them.
    assert.ok(await loadedPicture(page.locator('[data-test=wa-owner-avatar]')))
    const chats = page.locator('[data-test=wa-conversation]')
    await chats.first().waitFor({ timeout: 20000 })
    assert.deepEqual(await chats.evaluateAll((els) => els.map((e) => e.dataset.jid)), [group, anna, cafe])
    const groupRow = chats.nth(0)
    await groupRow.locator('[data-test=wa-group-mark]').waitFor()
    await groupRow.locator('.wa-conv-last', { hasText: 'Message 1200' }).waitFor()
    assert.ok(await loadedPicture(groupRow.locator('[data-test=wa-chat-avatar]')))
    await chats.nth(1).locator('.wa-conv-name', { hasText: /^Anna Lee$/ }).waitFor()

    // The group opens at its newest page and scrolls back to the older one, welcome first.
    const list = page.locator('[data-test=wa-chat][data-jid="' + group + '"] [data-test=wa-messages]')
    await page.locator('[data-test=wa-message] .wa-text', { hasText: /^Message 1200$/ }).waitFor({ timeout: 20000 })
    assert.equal(await page.locator('[data-test=wa-message] .wa-text', { hasText: /^Message 200$/ }).count(), 0)
    await page.locator('[data-test=wa-sender]', { hasText: 'Ben K' }).first().waitFor()
    await list.evaluate((el) => { el.scrollTop = 0 })
    await page.locator('[data-test=wa-message] .wa-text', { hasText: /^Message 200$/ }).waitFor({ timeout: 20000 })
    await list.evaluate((el) => { el.scrollTop = 0 })
    await page.locator('[data-test=wa-system]', { hasText: 'Welcome to the group “Weekend Trip”' }).waitFor()
    await page.locator('[data-test=wa-system]', { hasText: 'Carla Ruiz joined the group' }).waitFor()
    assert.equal(await page.locator('[data-test=wa-older]').count(), 0)
    assert.equal(await page.locator('[data-test=wa-message]').count(), 1200)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'whatsapp-group.png'), fullPage: true })

    // Anna's chat: the live photo, the voice note, the sticker, the call line and the document.
    await chats.nth(1).locator('.wa-conv-open').click()
    await page.locator('[data-test=wa-chat][data-jid="' + anna + '"]').waitFor()
    const live = page.locator('[data-test=wa-message][data-kind=live]')
    assert.ok(await loadedPicture(live.locator('[data-test=wa-picture]')))
    // The read answers its clip, which this browser cannot decode: the picture stays with a note.
    await live.locator('[data-test=wa-live]', { hasText: 'LIVE' }).click()
    await live.locator('[data-test=wa-live-unplayable][data-reason=media]', { hasText: 'cannot be played here' }).waitFor({ timeout: 20000 })
    assert.equal(await live.locator('[data-test=wa-live-video]').count(), 0)
    assert.ok(await loadedPicture(live.locator('[data-test=wa-picture]')))
    const audio = page.locator('[data-test=wa-message][data-kind=audio] [data-test=wa-audio]')
    await audio.waitFor({ timeout: 20000 })
    assert.match(await audio.getAttribute('src'), /^data:audio\/ogg;base64,/)
    assert.ok(await loadedPicture(page.locator('[data-test=wa-message][data-kind=sticker] [data-test=wa-picture]')))
    await page.locator('[data-test=wa-call-line]', { hasText: 'Outgoing video call' }).waitFor()
    await page.locator('[data-test=wa-message][data-kind=file] [data-test=wa-attachment]', { hasText: 'Menu.pdf' }).waitFor()
    await page.locator('[data-test=wa-message][data-kind=file] [data-test=wa-kind]', { hasText: 'Attachment' }).waitFor()
    assert.equal(await page.locator('[data-test=wa-business]').count(), 0)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'whatsapp-chat.png'), fullPage: true })

    // The café's business card.
    await chats.nth(2).locator('.wa-conv-open').click()
    const card = page.locator('[data-test=wa-business]')
    await card.waitFor({ timeout: 20000 })
    await card.locator('[data-test=wa-business-category]', { hasText: 'Shop · Cafe' }).waitFor()
    await card.locator('dd', { hasText: 'https://cafe-aroma.example/menu' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'whatsapp-business.png'), fullPage: true })

    // The Calls tab: groups newest first, Anna's two calls in one entry with their details.
    await page.locator('[data-test=wa-tab-calls]').click()
    const calls = page.locator('[data-test=wa-call]')
    await calls.first().waitFor({ timeout: 20000 })
    assert.deepEqual(await calls.evaluateAll((els) => els.map((e) => e.dataset.id)), ['3', '-17', '1', '2'])
    await calls.nth(1).locator('[data-test=wa-call-kind]', { hasText: 'Call not answered' }).waitFor()
    await calls.nth(2).locator('.wa-call-name', { hasText: 'Anna Lee (2)' }).waitFor()
    await calls.nth(2).locator('.wa-call-head').click()
    assert.equal(await calls.nth(2).locator('[data-test=wa-call-entry]').count(), 2)
    await calls.nth(2).locator('[data-test=wa-call-entry]', { hasText: 'Missed call' }).waitFor()
    assert.ok(await fitsWidth(page))
    // At 960 px an entry's date and total make one line, in the column of its name.
    const sides = await calls.evaluateAll((els) => els.map((e) => ({
      name: e.querySelector('.wa-call-name').getBoundingClientRect().left,
      parts: [...e.querySelectorAll('.wa-call-side > span')].map((s) => { const r = s.getBoundingClientRect(); return { left: r.left, top: r.top } }),
    })))
    assert.equal(sides.filter((s) => s.parts.length === 2).length, 3)
    for (const s of sides) {
      assert.ok(Math.abs(s.parts[0].left - s.name) <= 1, JSON.stringify(s))
      assert.ok(s.parts.every((p) => Math.abs(p.top - s.parts[0].top) <= 1), JSON.stringify(s))
    }
    await page.screenshot({ path: join(outputDir, 'whatsapp-calls.png'), fullPage: true })

    // The calls export in the five table formats; as CSV, through the save dialog.
    const callsExport = page.locator('[data-test=wa-calls] [data-test=export-menu]')
    await callsExport.locator('[data-test=export-open]').click()
    assert.deepEqual(await callsExport.locator('[data-test=export-format]').evaluateAll((els) => els.map((e) => e.dataset.format)),
      ['excel', 'csv', 'txt', 'json', 'sql'])
    if (hasXdotool) {
      const target = join(p.work, 'calls.csv')
      await callsExport.locator('[data-test=export-format][data-format=csv]').click()
      await answerDialog(page, 'Export CSV', target)
      await callsExport.locator('[data-test=export-notice][data-kind=ok]', { hasText: target }).waitFor({ timeout: 30000 })
      const csv = readFileSync(target, 'utf8')
      assert.match(csv, /Anna Lee/)
      // A row per call: the grouped ones each have theirs (Anna: two grouped and one alone).
      const lines = csv.split('\n').filter((l) => l.trim())
      assert.match(lines[0], /Identifier,Name,Direction,Type,Duration,Time/)
      assert.equal(lines.length, 6)
      assert.equal(lines.filter((l) => l.includes('Anna Lee')).length, 3)
      assert.doesNotMatch(csv, /data:image/)

      // Two calls chosen: the export holds exactly their rows.
      const chosen = ['3', '2']
      for (const id of ['-17', '1']) await page.locator(`[data-test=wa-call][data-id="${id}"] [data-test=wa-call-choose]`).uncheck()
      await page.locator('.wa-calls-all', { hasText: '2 of 4 chosen' }).waitFor()
      const names = await Promise.all(chosen.map(async (id) => page.locator(`[data-test=wa-call][data-id="${id}"] .wa-call-name`).evaluate((el) => el.firstChild.textContent.trim())))
      const two = join(p.work, 'calls-two.csv')
      await callsExport.locator('[data-test=export-open]').click()
      await callsExport.locator('[data-test=export-format][data-format=csv]').click()
      await answerDialog(page, 'Export CSV', two)
      await callsExport.locator('[data-test=export-notice][data-kind=ok]', { hasText: two }).waitFor({ timeout: 30000 })
      const twoLines = readFileSync(two, 'utf8').split('\n').filter((l) => l.trim())
      assert.equal(twoLines[0], lines[0])
      assert.equal(twoLines.length, 3, twoLines.join('\n'))
      assert.deepEqual(twoLines.slice(1).map((l) => names.findIndex((n) => l.includes(n))).sort(), [0, 1], `${names} in ${twoLines}`)
      for (const l of twoLines.slice(1)) assert.ok(lines.includes(l), `a row of the full export: ${l}`)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'whatsapp-calls-export.png'), fullPage: true })
    } else {
      await callsExport.locator('[data-test=export-open]').click()
    }

    // Chinese: the same view in the other language.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=wa-tab-calls]', { hasText: '通话' }).waitFor()
    await calls.nth(2).locator('[data-test=wa-call-entry]', { hasText: '未接来电' }).waitFor()
    await callsExport.locator('[data-test=export-open]').click()
    await callsExport.locator('[data-test=export-format][data-format=excel]', { hasText: 'Excel 工作簿' }).waitFor()
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'whatsapp-calls-zh.png'), fullPage: true })
    await callsExport.locator('[data-test=export-open]').click()
    await page.locator('[data-test=wa-tab-chats]').click()
    await chats.nth(0).locator('[data-test=wa-group-mark]', { hasText: '群组' }).waitFor()
    await chats.nth(1).locator('.wa-conv-open').click()
    await page.locator('[data-test=wa-message][data-kind=live] [data-test=wa-kind]', { hasText: '实况照片' }).waitFor({ timeout: 20000 })
    await live.locator('[data-test=wa-live]', { hasText: '实况' }).click()
    await live.locator('[data-test=wa-live-unplayable][data-reason=media]', { hasText: '无法在此播放' }).waitFor({ timeout: 20000 })
    assert.ok(await fitsWidth(page))
    assert.equal(await page.locator('.wa [role=alert]').count(), 0)
    await page.screenshot({ path: join(outputDir, 'whatsapp-zh.png'), fullPage: true })
  })
})

// Every read of the view answered with a failure: the view shows the answer's text beside its own
// words in both languages, and its retry reads again.
test('whatsapp view: a failed read of the chats, a chat\'s pages, the calls or a business profile shows its reason and a retry', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'whatsapp-failed', { devices }, async ({ program: p, page }) => {
    const reads = await failingReads(page)
    const messages = 'BackupService.ReadUnbackWhatsAppMessages'
    reads.fail('BackupService.ReadUnbackWhatsAppChats', ownReason)
    await openSampleView(page, p, 'whatsapp')

    // The chat list, then the first page of the chat it opens, then its older page: each fails,
    // shows why, and is read again by its retry.
    const list = page.locator('[data-test=wa-messages]')
    const steps = [
      { box: 'wa-failed', context: ['The WhatsApp data of this record cannot be read.', '无法读取此记录的 WhatsApp 数据。'], reason: ownReason,
        next: () => reads.fail(messages, catalogueReason[0], (args) => args[3] === 0), heal: 'BackupService.ReadUnbackWhatsAppChats' },
      { box: 'wa-messages-failed', context: ['The messages of this chat cannot be read.', '无法读取此聊天的消息。'], reason: catalogueReason,
        next: () => reads.fail(messages, ownReason, (args) => args[3] > 0), heal: messages,
        after: async () => {
          await page.locator('[data-test=wa-message] .wa-text', { hasText: /^Message 1200$/ }).waitFor({ timeout: 20000 })
          await list.evaluate((el) => { el.scrollTop = 0 })
        } },
      { box: 'wa-older-failed', context: ['The older messages of this chat cannot be read.', '无法读取此聊天更早的消息。'], reason: ownReason, heal: messages },
    ]
    for (const s of steps) {
      const box = page.locator(`[data-test=${s.box}]`)
      await assertFailureShown(page, box, s.context, s.reason)
      await page.screenshot({ path: join(outputDir, `whatsapp-failed-${s.box}.png`), fullPage: true })
      reads.heal(s.heal)
      s.next?.()
      await box.locator('[data-test=read-failure-retry]').click()
      await s.after?.()
    }
    await page.locator('[data-test=wa-message] .wa-text', { hasText: /^Message 200$/ }).waitFor({ timeout: 20000 })
    assert.equal(await page.locator('[data-test=wa-older-failed]').count(), 0)

    // The calls.
    reads.fail('BackupService.ReadUnbackWhatsAppCalls', catalogueReason[0])
    await page.locator('[data-test=wa-tab-calls]').click()
    const failed = page.locator('[data-test=wa-calls-failed]')
    await assertFailureShown(page, failed, ['The call history of this record cannot be read.', '无法读取此记录的通话记录。'], catalogueReason)
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await failed.locator('[data-test=read-failure-retry]', { hasText: '重试' }).waitFor()
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'whatsapp-failed-zh.png'), fullPage: true })
    reads.heal('BackupService.ReadUnbackWhatsAppCalls')
    await failed.locator('[data-test=read-failure-retry]').click()
    await page.locator('[data-test=wa-call]').first().waitFor({ timeout: 20000 })
    assert.equal(await page.locator('.wa [role=alert]').count(), 0)

    // The café's business profile: its failure stands above the chat, whose messages still come,
    // and its retry brings the card.
    reads.fail('BackupService.ReadUnbackWhatsAppBusinessProfile', catalogueReason[0])
    await page.locator('[data-test=wa-tab-chats]').click()
    await page.locator('[data-test=wa-conversation]').nth(2).locator('.wa-conv-open').click()
    const profile = page.locator('[data-test=wa-business-failed]')
    await assertFailureShown(page, profile, ['The business profile of this chat cannot be read.', '无法读取此聊天的商家资料。'], catalogueReason)
    await page.locator('[data-test=wa-message]').first().waitFor({ timeout: 20000 })
    assert.equal(await page.locator('[data-test=wa-business]').count(), 0)
    reads.heal('BackupService.ReadUnbackWhatsAppBusinessProfile')
    await profile.locator('[data-test=read-failure-retry]').click()
    await page.locator('[data-test=wa-business] [data-test=wa-business-category]', { hasText: 'Shop · Cafe' }).waitFor({ timeout: 20000 })
    assert.equal(await profile.count(), 0)
  })
})
