// The three WeChat reads of the real program, called through the page's generated stubs on the
// sample phone's extracted tree, with the sample dictionary among the program's resources. No view
// calls them yet, so there is no screenshot; the answers go to test-output/wechat-reads.json.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree } from './helpers.mjs'

const dictionary = join(build, 'src', 'shell', 'resources', 'zstd', 'sample-wechat.dict')
const md5 = (s) => createHash('md5').update(s).digest('hex')
const ownerA = md5('wxid_sampleowner1')
const ownerB = md5('wxid_sampleowner2')

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
  rmSync(dictionary, { force: true })
})

test('WeChat reads: accounts in order, the titled room, a translated error for a bad id', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  // The program loads its dictionaries at start-up, so the file is there before it starts.
  mkdirSync(join(build, 'src', 'shell', 'resources', 'zstd'), { recursive: true })
  const probe = execFileSync(sampletree, ['--out', join(outputDir, 'wechat-probe'), '--zstd-dict', dictionary])
  rmSync(join(outputDir, 'wechat-probe'), { recursive: true, force: true })
  assert.ok(probe.length > 0)
  await session(browser, 'wechat-reads', { devices }, async ({ program: p, page }) => {
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    const lines = execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid]).toString().trim().split('\n')
    const tree = lines[1]
    await passSettings(page)
    await page.locator('.titlebar [data-lang=en-US]').click()

    const call = (method, ...args) => page.evaluate(([m, a]) => window.go.backup[m](...a), [method, args])
    const accounts = await call('ReadUnbackWeChatAccounts', tree)
    assert.equal(accounts.Status, 0, accounts.Error)
    assert.deepEqual(accounts.Data.map((a) => [a.ID, a.Name, a.MessageCount]), [[ownerA, 'Alice', 248], [ownerB, 'Bob', 1]])
    assert.deepEqual(Object.keys(accounts.Data[0]),
      ['ID', 'Name', 'RelativePath', 'ContactCount', 'ConversationCount', 'MessageCount', 'AvatarDataURL'])
    assert.match(accounts.Data[0].AvatarDataURL, /^data:image\/png;base64,/)

    const conversations = await call('ReadUnbackWeChatConversations', tree, ownerA)
    assert.equal(conversations.Status, 0, conversations.Error)
    const byUser = Object.fromEntries(conversations.Data.map((c) => [c.Username, c]))
    assert.equal(byUser['20001234567@chatroom'].DisplayName, '三哥、李四')
    assert.equal(byUser['wxid_sampleowner1'].DisplayName, 'Me')
    assert.ok(!('weixin' in byUser) && !('GH_SampleNews' in byUser))

    const contacts = await call('ReadUnbackWeChatContacts', tree, ownerA)
    assert.equal(contacts.Status, 0, contacts.Error)
    assert.deepEqual(contacts.Data.map((c) => c.Username), ['wxid_lisi0002', 'wxid_sampleowner2', 'wxid_zhangsan01'])

    const bad = await call('ReadUnbackWeChatContacts', tree, '../../etc')
    assert.equal(bad.Status, 1)
    assert.equal(bad.Data, 'This is not a valid WeChat account of the backup')
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    const badZh = await call('ReadUnbackWeChatConversations', tree, '00000000000000000000000000000000')
    assert.equal(badZh.Status, 1)
    assert.equal(badZh.Data, '这不是该备份中有效的微信账号')

    writeFileSync(join(outputDir, 'wechat-reads.json'),
      JSON.stringify({ accounts, conversations, contacts, badId: { en: bad, zh: badZh } }, null, 2))
  })
})
