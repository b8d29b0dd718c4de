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
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, waitFor, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth, loadedPicture, dataFolder } from './helpers.mjs'

const dictionary = join(build, 'src', 'shell', 'resources', 'zstd', 'sample-wechat.dict')
const decoder = join(build, 'src', 'shell', 'resources', 'silk', 'node_modules', 'silk-wasm', 'package.json')

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: [...chromiumFlags, '--autoplay-policy=no-user-gesture-required'] })
})
after(async () => {
  await browser?.close()
  rmSync(dictionary, { force: true })
})

test('WeChat view: accounts, pages of a chat, a live picture, a voice message played, both languages', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!existsSync(decoder) && 'the SILK decoder is not in the resources (scripts/setup.sh)') }, async () => {
  // The program loads its dictionaries at start-up, so the sample's is there before it starts.
  mkdirSync(join(build, 'src', 'shell', 'resources', 'zstd'), { recursive: true })
  const probe = join(outputDir, 'wechat-probe')
  execFileSync(sampletree, ['--out', probe, '--zstd-dict', dictionary])
  rmSync(probe, { recursive: true, force: true })

  await session(browser, 'wechat', { devices }, async ({ program: p, page }) => {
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
    // It is a live photo: played, its clip loops in the picture's place, as in WhatsApp.
    await picture.locator('[data-test=wechat-live]', { hasText: 'LIVE' }).click()
    await picture.locator('[data-test=wechat-live-video]').waitFor({ timeout: 20000 })
    assert.match(await picture.locator('[data-test=wechat-live-video]').getAttribute('src'), /^data:video\/quicktime;base64,/)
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
    await waitFor('the group chat', async () => (await group.count()) === 3)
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
    await picture.locator('[data-test=wechat-live-video]').waitFor({ timeout: 20000 })
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'wechat-live-zh.png'), fullPage: true })
  })
})
