// The WeChat view of backup data in the real program against the device simulator and the sample
// phone's record: the accounts, a chat of more than one page with an older page loaded on
// scrolling up, a picture, a voice message fetched once and played as WAV, group senders, the
// contacts, both languages at 960 px. Leaves test-output/wechat-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, waitFor, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth, loadedPicture, dataFolder, routeCalls } from './helpers.mjs'

const dictionary = join(build, 'src', 'shell', 'resources', 'zstd', 'sample-wechat.dict')
const decoder = join(build, 'src', 'shell', 'resources', 'silk', 'node_modules', 'silk-wasm', 'package.json')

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
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    const tree = execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid]).toString().trim().split('\n')[1]
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.titlebar [data-lang=en-US]').click()

    await page.locator('.nav-item[data-section=backupdata]').click()
    const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
    await record.waitFor({ timeout: 20000 })
    await record.locator('button.record').click()
    await page.locator('[data-test=backupdata-view-item][data-view=wechat]').click()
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
    const ids = readFileSync(join(import.meta.dirname, '..', '..', 'frontend', 'src', 'generated', 'bindings.ts'), 'utf8')
    const idOf = (name) => Number(ids.match(new RegExp(`'BackupService\\.${name}': (\\d+)`))[1])
    const avatarCalls = new Set([idOf('ReadUnbackWeChatAvatar'), idOf('ReadUnbackWeChatAccountAvatar')])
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
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    for (const name of ['20260101-120000', '20260102-120000'])
      trees.push(execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid, '--record', name]).toString().trim().split('\n')[1])
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.titlebar [data-lang=en-US]').click()

    // Both records open in the tree; the first one's WeChat view.
    await page.locator('.nav-item[data-section=backupdata]').click()
    const first = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
    const second = page.locator('[data-test=backupdata-record][data-name="20260102-120000"]')
    await second.waitFor({ timeout: 20000 })
    await second.locator('button.record').click()
    await first.locator('button.record').click()
    await first.locator('[data-test=backupdata-view-item][data-view=wechat]').click()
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
