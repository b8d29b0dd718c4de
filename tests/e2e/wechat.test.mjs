// The WeChat view of backup data in the real program against the device simulator and the sample
// phone's record: the accounts, a chat of more than one page with an older page loaded on
// scrolling up, a picture, a voice message fetched once and played as WAV, group senders, the
// contacts, both languages at 960 px. Leaves test-output/wechat-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, session, waitFor, sampleDevices as devices, sampletree, fitsWidth, loadedPicture, methodId, routeCalls } from './helpers.mjs'
import { assertFailureShown, catalogueReason, failingReads, openSampleView, ownReason } from './sampleviews.mjs'

const dictionary = join(build, 'src', 'shell', 'resources', 'zstd', 'sample-wechat.dict')
const decoder = join(build, 'src', 'shell', 'resources', 'silk', 'node_modules', 'silk-wasm', 'package.json')
// Two backups of the one sample phone: the same accounts, chats and contacts.
const records = ['20260101-120000', '20260102-120000']
const noSim = !existsSync(devicesim) && 'tools/devicesim is not built'

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: [...chromiumFlags, '--autoplay-policy=no-user-gesture-required'] })
  // The program loads its dictionaries at start-up, so the sample's is there before it starts.
  mkdirSync(join(build, 'src', 'shell', 'resources', 'zstd'), { recursive: true })
  const probe = join(outputDir, 'wechat-probe')
  execFileSync(sampletree, ['--out', probe, '--zstd-dict', dictionary])
  rmSync(probe, { recursive: true, force: true })
})
after(async () => {
  await browser?.close()
  rmSync(dictionary, { force: true })
})

test('WeChat view: accounts, pages of a chat, a live picture, a voice message played, both languages', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!existsSync(decoder) && 'the SILK decoder is not in the resources (scripts/setup.sh)') }, async () => {
  await session(browser, 'wechat', { devices }, async ({ program: p, page }) => {
    const { dataDir, trees: [tree] } = await openSampleView(page, p, 'wechat')
    await page.locator('[data-test=wechat-view]').waitFor()

    // Accounts, busiest first; the first one's own picture.
    const accounts = page.locator('[data-test=wechat-account]')
    await accounts.first().waitFor({ timeout: 20000 })
    assert.equal(await accounts.count(), 2)
    await accounts.first().locator('.name', { hasText: 'Alice' }).waitFor()
    assert.ok(await loadedPicture(accounts.first().locator('[data-test=wechat-account-avatar]')))

    // The friend's chat opens at its newest page of 200 messages, oldest first.
    const chat = page.locator('[data-test=wechat-chat][data-user=wxid_zhangsan01]')
    await chat.locator('.name', { hasText: '三哥' }).waitFor({ timeout: 20000 })
    const rows = page.locator('[data-test=wechat-message]')
    await waitFor('the first page', async () => (await rows.count()) === 200)
    assert.equal(await rows.first().getAttribute('data-id'), '40')
    assert.equal(await rows.last().getAttribute('data-id'), '239')

    // Scrolling to the top brings the older page in front; the view stays on what it showed.
    await page.locator('[data-test=wechat-messages]').evaluate((el) => { el.scrollTop = 0 })
    await waitFor('the older page', async () => (await rows.count()) === 239)
    assert.equal(await rows.first().getAttribute('data-id'), '1')
    await page.locator('[data-test=wechat-older]', { hasText: 'Start of the chat' }).waitFor()
    assert.ok(await page.locator('[data-test=wechat-messages]').evaluate((el) => el.scrollTop > 100))

    // The picture of message 2 loads once in view; message 9 shows its video's thumbnail.
    const picture = page.locator('[data-test=wechat-message][data-id="2"]')
    await picture.scrollIntoViewIfNeeded()
    assert.ok(await loadedPicture(picture.locator('[data-test=wechat-picture]')))
    assert.match(await picture.locator('[data-test=wechat-picture]').getAttribute('src'), /^data:image\/png;base64,/)
    await picture.locator('[data-test=wechat-type]', { hasText: 'Image' }).waitFor()
    // It is a live photo whose clip the read answers (a playable codec by its header), but which
    // this browser cannot decode: the picture stays and the note says so, as in WhatsApp.
    const clip = await page.evaluate(([t, a, u]) => window.go.backup.ReadUnbackWeChatLiveMotion(t, a, u, 2),
      [tree, await accounts.first().getAttribute('data-id'), 'wxid_zhangsan01'])
    assert.match(clip.Data, /^data:video\/quicktime;base64,/)
    await picture.locator('[data-test=wechat-live]', { hasText: 'LIVE' }).click()
    await picture.locator('[data-test=wechat-live-unplayable][data-reason=media]', { hasText: 'cannot be played here' }).waitFor({ timeout: 20000 })
    assert.equal(await picture.locator('[data-test=wechat-live-video]').count(), 0)
    assert.ok(await loadedPicture(picture.locator('[data-test=wechat-picture]')))
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-live.png'), fullPage: true })
    const video = page.locator('[data-test=wechat-message][data-id="9"]')
    await video.scrollIntoViewIfNeeded()
    assert.ok(await loadedPicture(video.locator('[data-test=wechat-picture]')))

    // The voice message: fetched on the first press, played from a WAV data URL of about 1 s.
    const voice = page.locator('[data-test=wechat-message][data-id="3"]')
    await voice.scrollIntoViewIfNeeded()
    await voice.locator('[data-test=wechat-voice]').click()
    const audio = voice.locator('[data-test=wechat-audio]')
    await audio.waitFor({ timeout: 20000 })
    assert.match(await audio.getAttribute('src'), /^data:audio\/wav;base64,UklGR/)
    const played = await audio.evaluate((a) => new Promise((resolve) => {
      const done = () => resolve({ duration: a.duration, time: a.currentTime, ended: a.ended })
      if (a.ended) done()
      else a.addEventListener('ended', done, { once: true })
      setTimeout(done, 8000)
    }))
    assert.ok(played.duration > 0.9 && played.duration < 1.2, JSON.stringify(played))
    assert.ok(played.ended || played.time > 0, JSON.stringify(played))
    await voice.locator('[data-test=wechat-voice]').click()  // played again from what it holds
    // The conversion sits in the run's private voice cache.
    const cache = join(dataDir, 'temp', 'voice-cache')
    assert.deepEqual(readdirSync(cache).filter((f) => /^[0-9a-f]{64}\.wav$/.test(f)).length, 1)
    assert.equal(statSync(cache).mode & 0o777, 0o700)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-view.png'), fullPage: true })

    // The group: each incoming message names its sender, with the sender's picture.
    await page.locator('[data-test=wechat-chat][data-user="20001234567@chatroom"]').click()
    const group = page.locator('[data-test=wechat-message]')
    await waitFor('the group chat', async () => (await group.count()) === 4)
    await group.nth(0).locator('[data-test=wechat-sender]', { hasText: '张三' }).waitFor()
    assert.ok(await loadedPicture(group.nth(0).locator('[data-test=wechat-sender-avatar]')))
    await group.nth(0).locator('.text', { hasText: '大家好' }).waitFor()
    assert.equal(await group.nth(0).locator('.text').innerText(), '大家好')
    await group.nth(1).locator('[data-test=wechat-sender]', { hasText: 'Me' }).waitFor()
    await group.nth(2).locator('[data-test=wechat-sender]', { hasText: '李四' }).waitFor()

    // The owner's own chat: everything from the owner.
    await page.locator('[data-test=wechat-chat][data-user=wxid_sampleowner1]').click()
    await waitFor('the own chat', async () => (await page.locator('[data-test=wechat-message].out').count()) === 2)
    assert.equal(await page.locator('[data-test=wechat-message].in').count(), 0)

    // Contacts: the friends only.
    await page.locator('[data-test=wechat-tab-contacts]').click()
    const contacts = page.locator('[data-test=wechat-contact]')
    await contacts.first().waitFor({ timeout: 20000 })
    assert.deepEqual(await contacts.evaluateAll((els) => els.map((e) => e.dataset.user)),
      ['wxid_lisi0002', 'wxid_sampleowner2', 'wxid_zhangsan01'])

    // Chinese: the same view in the other language, still within 960 px.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=wechat-tab-chats]', { hasText: '会话' }).click()
    await page.locator('[data-test=wechat-chat][data-user=wxid_zhangsan01]').click()
    await waitFor('the chat again', async () => (await rows.count()) === 200)
    await page.locator('[data-test=wechat-message][data-id="237"] .time', { hasText: '我' }).waitFor()
    assert.ok(await fitsWidth(page))
    assert.equal(await page.locator('.wx [role=alert]').count(), 0)
    await page.screenshot({ path: join(outputDir, 'wechat-view-zh.png'), fullPage: true })
    await page.locator('[data-test=wechat-messages]').evaluate((el) => { el.scrollTop = 0 })
    await waitFor('the older page again', async () => (await rows.count()) === 239)
    await picture.scrollIntoViewIfNeeded()
    await picture.locator('[data-test=wechat-live]', { hasText: '实况' }).click()
    await picture.locator('[data-test=wechat-live-unplayable][data-reason=media]', { hasText: '无法在此播放' }).waitFor({ timeout: 20000 })
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-live-zh.png'), fullPage: true })
  })
})

// A 1x1 PNG; the byte after its end tells the pictures apart (decoders ignore it).
const png = (tag) => 'data:image/png;base64,' + Buffer.concat([Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010800000000' + '3a7e9b550000000a49444154789c6360000000020001e527defc0000000049454e44ae426082', 'hex'),
  Buffer.from([tag])]).toString('base64')

// The avatar reads go out to the app's picture servers, which this machine cannot reach: their
// answers are made on the way to the page, one picture per record, and the first record's are held
// back until the second record is open.
test('WeChat view: a link beside its picture, group members and a second record get the avatars the read answers, no LIVE on a clip that cannot play', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'wechat-avatars', { devices }, async ({ program: p, page }) => {
    const avatarCalls = new Set(['BackupService.ReadUnbackWeChatAvatar', 'BackupService.ReadUnbackWeChatAccountAvatar'].map(methodId))
    const trees = []
    const asked = []          // [tree, user] of each avatar read the page sends
    const pending = new Map() // callback id -> the tree it was asked for
    const held = []
    let holdFirst = true
    await routeCalls(page, {
      onCall: (call) => {
        if (!avatarCalls.has(call.id)) return
        asked.push([call.args[0], call.args[2] ?? ''])
        pending.set(call.callbackID, call.args[0])
      },
      onReply: (reply, pass) => {
        const tree = pending.get(reply.callbackid)
        if (tree === undefined) return pass()
        pending.delete(reply.callbackid)
        const made = { ...reply, result: { Status: 0, Error: '', Data: png(trees.indexOf(tree) + 1) } }
        if (holdFirst && tree === trees[0]) held.push(() => pass(made))
        else pass(made)
      },
    })
    // Both records open in the tree; the first one's WeChat view.
    const [, second] = (await openSampleView(page, p, 'wechat', records, trees)).records
    const chats = page.locator('[data-test=wechat-chat]')
    await chats.first().waitFor({ timeout: 20000 })
    await waitFor('an avatar of the first record asked for', () => asked.some(([t]) => t === trees[0]))

    // The second record while the first one's answers are still out: only its own avatars show.
    await second.locator('[data-test=backupdata-view-item][data-view=wechat]').click()
    const switched = asked.length
    await waitFor('the second record asked for', () => asked.slice(switched).some(([t]) => t === trees[1]))
    holdFirst = false
    for (const release of held.splice(0)) release()
    const srcs = () => page.locator('[data-test=wechat-chat-avatar]').evaluateAll((els) => els.map((e) => e.getAttribute('src')))
    const bob = page.locator('[data-test=wechat-chat][data-user=wxid_sampleowner2]')
    await waitFor('Bob\'s avatar from the second record', async () => (await bob.locator('[data-test=wechat-chat-avatar]').getAttribute('src').catch(() => '')) === png(2))
    assert.ok(!(await srcs()).includes(png(1)), 'no avatar of the first record')
    assert.deepEqual(asked.slice(switched).filter(([t]) => t !== trees[1]), [], 'nothing of the first record is asked after the switch')

    // Bob's chat: a link shows its title with its picture beside it; a live photo whose clip is
    // of a codec no page plays is a picture without a LIVE badge.
    await bob.click()
    const link = page.locator('[data-test=wechat-message][data-id="2"]')
    await link.locator('[data-test=wechat-text]', { hasText: 'Sample release notes' }).waitFor({ timeout: 20000 })
    assert.ok(await loadedPicture(link.locator('[data-test=wechat-picture]')))
    const still = page.locator('[data-test=wechat-message][data-id="3"]')
    assert.ok(await loadedPicture(still.locator('[data-test=wechat-picture]')))
    assert.equal(await still.locator('[data-test=wechat-live]').count(), 0)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-link.png'), fullPage: true })

    // The group: the member who left, with no picture stored, gets the one the read answers; the
    // others keep the pictures of the record.
    await page.locator('[data-test=wechat-chat][data-user="20001234567@chatroom"]').click()
    const group = page.locator('[data-test=wechat-message]')
    await waitFor('the group chat', async () => (await group.count()) === 4)
    await group.nth(3).locator('[data-test=wechat-sender]', { hasText: 'wxid_wangwu003' }).waitFor()
    assert.ok(await loadedPicture(group.nth(3).locator('[data-test=wechat-sender-avatar]')))
    assert.equal(await group.nth(3).locator('[data-test=wechat-sender-avatar]').getAttribute('src'), png(2))
    assert.ok(asked.some(([t, u]) => t === trees[1] && u === 'wxid_wangwu003'))
    assert.ok(!asked.some(([, u]) => u === 'wxid_zhangsan01'), 'a picture of the record is not asked for')

    // Chinese: the same chat and link.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await bob.click()
    await link.locator('[data-test=wechat-text]', { hasText: 'Sample release notes' }).waitFor({ timeout: 20000 })
    assert.ok(await loadedPicture(link.locator('[data-test=wechat-picture]')))
    await link.locator('.time', { hasText: 'Bob' }).waitFor()
    assert.equal(await still.locator('[data-test=wechat-live]').count(), 0)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-link-zh.png'), fullPage: true })
  })
})

// Every read of the view answered with a failure: the view shows the answer's text beside its own
// words in both languages, and its retry reads again.
test('WeChat view: a failed read of the accounts, chats, contacts or a chat\'s pages shows its reason and a retry', { timeout: 180000, skip: noSim }, async () => {
  await session(browser, 'wechat-failed', { devices }, async ({ program: p, page }) => {
    const reads = await failingReads(page)
    const [accounts, chats, contacts, messages] = ['Accounts', 'Conversations', 'Contacts', 'Messages'].map((m) => `BackupService.ReadUnbackWeChat${m}`)
    const rows = page.locator('[data-test=wechat-message]')
    reads.fail(accounts, ownReason)
    await openSampleView(page, p, 'wechat')
    const steps = [
      { box: 'wechat-failed', context: ['The WeChat data of this record cannot be read.', '无法读取此记录的微信数据。'], reason: ownReason,
        heal: accounts, next: () => reads.fail(chats, catalogueReason[0]) },
      { box: 'wechat-chats-failed', context: ['The chats of this account cannot be read.', '无法读取此账号的会话。'], reason: catalogueReason,
        heal: chats, next: () => reads.fail(messages, ownReason, (args) => args[4] === 0) },
      { box: 'wechat-chat-failed', context: ['The messages of this chat cannot be read.', '无法读取此会话的消息。'], reason: ownReason,
        heal: messages, next: () => reads.fail(messages, catalogueReason[0], (args) => args[4] > 0),
        after: async () => {
          await waitFor('the first page', async () => (await rows.count()) === 200)
          await page.locator('[data-test=wechat-messages]').evaluate((el) => { el.scrollTop = 0 })
        } },
      { box: 'wechat-older-failed', context: ['The older messages of this chat cannot be read.', '无法读取此会话更早的消息。'], reason: catalogueReason,
        heal: messages, next: () => reads.fail(contacts, ownReason),
        after: async () => {
          await waitFor('the older page', async () => (await rows.count()) === 239)
          await page.locator('[data-test=wechat-tab-contacts]').click()
        } },
      { box: 'wechat-contacts-failed', context: ['The contacts of this account cannot be read.', '无法读取此账号的联系人。'], reason: ownReason, heal: contacts },
    ]
    for (const s of steps) {
      const box = page.locator(`[data-test=${s.box}]`)
      await assertFailureShown(page, box, s.context, s.reason)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, `${s.box}.png`), fullPage: true })
      reads.heal(s.heal)
      s.next?.()
      await box.locator('[data-test=read-failure-retry]').click()
      await s.after?.()
    }
    await page.locator('[data-test=wechat-contact]').first().waitFor({ timeout: 20000 })
    assert.equal(await page.locator('[data-test=wechat-contact]').count(), 3)
    assert.equal(await page.locator('.wx [role=alert]').count(), 0)
  })
})

// Two records of one phone opened one after the other: the first one's answers are held until the
// second one is shown, and then passed on (marked as the first record's): none of them shows.
test('WeChat view: two records of one phone opened one after the other show only the second one\'s contacts, pictures and voice', { timeout: 180000, skip: noSim }, async () => {
  await session(browser, 'wechat-records', { devices }, async ({ program: p, page }) => {
    const ids = Object.fromEntries(['Contacts', 'Media', 'Audio'].map((m) => [methodId(`BackupService.ReadUnbackWeChat${m}`), m]))
    const trees = []
    const pending = new Map() // callback id -> { method, tree, args }
    const asked = []           // the same, of every call of these methods, in order
    const held = []
    let hold = () => false
    // Each answer is marked with its record (1 or 2); the first record's contacts get one of their own.
    const mark = (call, result) => {
      const n = trees.indexOf(call.tree) + 1
      if (result.Status !== 0) return result
      if (call.method === 'Contacts') return n === 1 ? { ...result, Data: [{ ...result.Data[0], Username: 'wxid_record_one', DisplayName: 'Record one' }] } : result
      if (!result.Data) return result
      return { ...result, Data: call.method === 'Media' ? png(n) : `data:audio/wav;base64,${Buffer.from(`record ${n}`).toString('base64')}` }
    }
    await routeCalls(page, {
      onCall: (c) => {
        if (!(c.id in ids)) return
        const call = { method: ids[c.id], tree: c.args[0], args: c.args }
        pending.set(c.callbackID, call)
        asked.push(call)
      },
      onReply: (reply, pass) => {
        const call = pending.get(reply.callbackid)
        if (!call) return pass()
        pending.delete(reply.callbackid)
        const made = { ...reply, result: mark(call, reply.result) }
        if (hold(call)) held.push(() => pass(made))
        else pass(made)
      },
    })
    const release = () => {
      hold = () => false
      for (const r of held.splice(0)) r()
    }
    // A call through the page after the released answers: when it is answered, they have been handled.
    const settle = () => page.evaluate(() => window.go.app.GetConfigDataPath())
    const opened = await openSampleView(page, p, 'wechat', records, trees)
    const [first, second] = opened.records.map((r) => r.locator('[data-test=backupdata-view-item][data-view=wechat]'))
    const heldOf = (method) => waitFor(`the first record's ${method} read held`, () => held.length > 0 && asked.some((c) => c.method === method && c.tree === trees[0]))
    const chat = (user) => page.locator(`[data-test=wechat-chat][data-user="${user}"]`)
    await chat('wxid_sampleowner2').waitFor({ timeout: 20000 })

    // Contacts: the first record's answer comes after the second record's list is shown.
    hold = (c) => c.method === 'Contacts' && c.tree === trees[0]
    await page.locator('[data-test=wechat-tab-contacts]').click()
    await heldOf('Contacts')
    await second.click()
    const contacts = page.locator('[data-test=wechat-contact]')
    await waitFor('the second record\'s contacts', async () => (await contacts.count()) === 3)
    release()
    await settle()
    assert.deepEqual(await contacts.evaluateAll((els) => els.map((e) => e.dataset.user)), ['wxid_lisi0002', 'wxid_sampleowner2', 'wxid_zhangsan01'])
    // The contacts take the view: no chat or its Export below them, and no box of a few rows to scroll.
    assert.equal(await page.locator('[data-test=wechat-chat-pane]').isVisible(), false)
    assert.equal(await page.locator('[data-test=chat-export]:visible').count(), 1)
    assert.ok(await page.locator('.wx-side').evaluate((el) => el.scrollHeight <= el.clientHeight + 1), 'the contacts list does not scroll inside a box')
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-contacts.png'), fullPage: true })
    await page.locator('[data-test=wechat-tab-chats]').click()

    // Pictures: Bob's chat holds two; the first record's first picture is answered late, after the
    // second record's Bob's chat is drawn.
    await first.click()
    await chat('wxid_sampleowner2').waitFor({ timeout: 20000 })
    hold = (c) => c.method === 'Media' && c.tree === trees[0]
    await chat('wxid_sampleowner2').click()
    await heldOf('Media')
    await second.click()
    const switched = asked.length
    await chat('wxid_sampleowner2').click()
    await page.locator('[data-test=wechat-message][data-id="3"]').waitFor({ timeout: 20000 })
    release()
    const pictures = page.locator('[data-test=wechat-picture]')
    await waitFor('both pictures', async () => (await pictures.count()) === 2)
    assert.deepEqual(await pictures.evaluateAll((els) => els.map((e) => e.getAttribute('src'))), [png(2), png(2)])
    assert.deepEqual(asked.slice(switched).filter((c) => c.method === 'Media').map((c) => c.tree), [trees[1], trees[1]])

    // Voice: the first record's voice message 3 is answered after the second record shows it.
    const rows = page.locator('[data-test=wechat-message]')
    const olderOf = async () => {
      await waitFor('the first page', async () => (await rows.count()) === 200)
      await page.locator('[data-test=wechat-messages]').evaluate((el) => { el.scrollTop = 0 })
      await waitFor('the older page', async () => (await rows.count()) === 239)
    }
    const voice = page.locator('[data-test=wechat-message][data-id="3"]')
    await first.click()
    await chat('wxid_zhangsan01').click()
    await olderOf()
    hold = (c) => c.method === 'Audio' && c.tree === trees[0]
    await voice.scrollIntoViewIfNeeded()
    await voice.locator('[data-test=wechat-voice]').click()
    await heldOf('Audio')
    await second.click()
    await chat('wxid_zhangsan01').click()
    await olderOf()
    release()
    await settle()
    assert.equal(await voice.locator('[data-test=wechat-audio]').count(), 0, 'no voice of the first record')
    await voice.scrollIntoViewIfNeeded()
    await voice.locator('[data-test=wechat-voice]').click()
    const audio = voice.locator('[data-test=wechat-audio]')
    await audio.waitFor({ timeout: 20000 })
    assert.equal(await audio.getAttribute('src'), `data:audio/wav;base64,${Buffer.from('record 2').toString('base64')}`)
  })
})

// The backend leaves out a row it cannot read, so a page may be short of the rows asked: here the
// newest page loses one. Paging goes on by rows asked to the start of the chat, and a voice message
// whose picture is stored shows it beside its play button.
test('WeChat view: a page short of a row does not end paging; a voice message shows its picture', { timeout: 180000, skip: noSim }, async () => {
  await session(browser, 'wechat-short-page', { devices }, async ({ program: p, page }) => {
    const messagesId = methodId('BackupService.ReadUnbackWeChatMessages')
    const mediaId = methodId('BackupService.ReadUnbackWeChatMedia')
    const offsets = new Map() // callback id -> offset asked
    const asked = []
    await routeCalls(page, {
      onCall: (c) => {
        if (c.id === mediaId && c.args[3] === 3) return { Status: 0, Error: '', Data: png(7) }
        if (c.id !== messagesId || c.args[2] !== 'wxid_zhangsan01') return
        offsets.set(c.callbackID, c.args[4])
        asked.push(c.args[4])
      },
      onReply: (reply, pass) => {
        const offset = offsets.get(reply.callbackid)
        offsets.delete(reply.callbackid)
        if (offset === undefined || reply.result.Status !== 0) return pass()
        const list = reply.result.Data
        if (offset === 0) return pass({ ...reply, result: { ...reply.result, Data: list.filter((m) => m.ID !== 100) } })
        pass({ ...reply, result: { ...reply.result, Data: list.map((m) => (m.ID === 3 ? { ...m, MediaPath: 'Img/sample/3.pic' } : m)) } })
      },
    })
    await openSampleView(page, p, 'wechat')
    const rows = page.locator('[data-test=wechat-message]')
    // A short page asks for the next one at once; scrolling up asks too.
    await rows.first().waitFor({ timeout: 20000 })
    await page.locator('[data-test=wechat-messages]').evaluate((el) => { el.scrollTop = 0 })
    await page.locator('[data-test=wechat-older]', { hasText: 'Start of the chat' }).waitFor({ timeout: 20000 })
    assert.equal(await rows.count(), 238)
    assert.equal(await rows.first().getAttribute('data-id'), '1')
    assert.deepEqual(asked, [0, 200, 400])
    const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.id))
    assert.equal(new Set(ids).size, ids.length, 'no message twice')

    const voice = page.locator('[data-test=wechat-message][data-id="3"]')
    await voice.scrollIntoViewIfNeeded()
    assert.ok(await loadedPicture(voice.locator('[data-test=wechat-picture]')))
    assert.equal(await voice.locator('[data-test=wechat-picture]').getAttribute('src'), png(7))
    await voice.locator('[data-test=wechat-voice]').waitFor()
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-voice-picture.png'), fullPage: true })
  })
})
