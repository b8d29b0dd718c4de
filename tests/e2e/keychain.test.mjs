// Opening records against the device simulator: a partial backup is cut to its app and unpacked
// into app folders; with a password set, an encrypted backup is unpacked with it and its apps
// decrypted; the backup data shows the record's data types and apps, the keychain behind its
// password (a wrong one gets the translated message, secrets stay masked until shown), and the
// accounts with their apps' names. Both languages, at 960 px. Leaves test-output/keychain.png,
// keychain-zh.png, accounts.png and record-contents.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, waitFor } from './helpers.mjs'

const udid = '00008110-000C3D4E5F607182'
const devices = [`udid=${udid},name=Kim iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LKIM0001,conn=USB,used=1000000000`]
const rawErrors = /device-link|lockdown:|usbmux|EOF|MBErrorDomain|backup_|superseded|not available in this build|keybag|manifest key/

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

// A file manager that shows folders: xdg-open that answers at once.
const bin = mkdtempSync(join(tmpdir(), 'tovrax-keychain-bin-'))
writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n')
chmodSync(join(bin, 'xdg-open'), 0o755)
after(() => rmSync(bin, { recursive: true, force: true }))

test('records opened: pruning, extraction, keychain and accounts', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'keychain', { devices, env: { PATH: `${bin}:${process.env.PATH}` } }, async ({ program: p, page }) => {
    const rows = page.locator('[data-test=backup-record]')
    const message = page.locator('[data-test=backup-message]')
    const ops = async () => page.evaluate(() => window.__ops)
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Kim iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=backups]').click()
    await page.locator('[data-test=backup-enc-state][data-state=off]').waitFor({ timeout: 30000 })
    // Which long operations the page showed, in order.
    await page.evaluate(() => {
      window.__ops = []
      const note = () => {
        const op = document.querySelector('[data-test=backup-busy]')?.getAttribute('data-op')
        if (op && window.__ops[window.__ops.length - 1] !== op) window.__ops.push(op)
      }
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true })
    })

    // A partial backup of one app: the page cuts it to that app, unpacks it and gathers the app folder.
    await page.locator('[data-test=backup-partial]').click()
    await page.locator('[data-test=partial-app][data-bundle="com.example.fieldnotes"]').waitFor({ timeout: 30000 })
    await page.locator('[data-test=partial-app][data-bundle="com.example.fieldnotes"] input').check()
    await page.locator('[data-test=partial-start]').click()
    await message.filter({ hasText: 'The backup is finished. It is unpacked' }).waitFor({ timeout: 120000 })
    await waitFor('the partial record', async () => (await rows.count()) === 1)
    assert.deepEqual((await ops()).filter((o) => o !== 'backup'), ['prune', 'unpack', 'extract'])
    const partialPath = join(p.work, 'home', 'tovrax', 'backup', udid, await rows.first().getAttribute('data-name'))
    assert.equal(readFileSync(join(partialPath + '_unback', 'Apps/com.example.fieldnotes/Documents/Inbox/note1.txt'), 'utf8'),
      'Check the tide tables before leaving.\n')

    // An encrypted full backup: the page asks for its password to unpack it; its apps are decrypted.
    await page.locator('[data-test=password-set]').click()
    await page.locator('[data-test=password-new]').fill('hunter22')
    await page.locator('[data-test=password-repeat]').fill('hunter22')
    await page.locator('[data-test=password-save]').click()
    await page.locator('[data-test=backup-enc-state][data-state=on]').waitFor({ timeout: 60000 })
    await page.locator('[data-test=backup-full]').click()
    await message.filter({ hasText: 'The backup is finished.' }).waitFor({ timeout: 120000 })
    await waitFor('two records', async () => (await rows.count()) === 2)
    const encrypted = rows.filter({ has: page.locator('td', { hasText: 'Full' }) }).first()
    await page.locator('[data-test=unpack-password]').fill('hunter22')
    await page.evaluate(() => (window.__ops = []))
    await page.locator('[data-test=unpack-start]').click()
    await message.filter({ hasText: 'It is unpacked' }).waitFor({ timeout: 120000 })
    assert.deepEqual(await ops(), ['unpack', 'extract'])
    const recordName = await encrypted.getAttribute('data-name')
    const tree = join(p.work, 'home', 'tovrax', 'backup', udid, recordName + '_unback')
    assert.equal(readFileSync(join(tree, 'Apps/com.example.tidepool/Documents/stations.json'), 'utf8').slice(0, 14), '[{"id":"845400')

    // Backup data: the record's types and apps.
    await page.locator('.nav-item[data-section=backupdata]').click()
    const record = page.locator(`[data-test=backupdata-record][data-name="${recordName}"]`)
    await record.waitFor({ timeout: 20000 })
    await record.locator('button.record').click()
    await page.locator('[data-test=record-contents]').waitFor()
    await page.locator('[data-test=contents-type][data-type=keychain]').waitFor({ timeout: 20000 })
    const types = await page.locator('[data-test=contents-type]').evaluateAll((els) => els.map((e) => e.dataset.type))
    for (const t of ['sms', 'contacts', 'notes', 'accounts', 'keychain']) assert.ok(types.includes(t), `${t} in ${types}`)
    const app = page.locator('[data-test=contents-app][data-bundle="com.example.fieldnotes"]')
    await app.waitFor()
    assert.equal(await app.getAttribute('data-has-data'), 'true')
    assert.match(await app.textContent(), /FieldNotes/)
    await app.locator('[data-test=contents-app-open]').click()
    await page.locator('[data-test=contents-note]').waitFor()
    await page.screenshot({ path: join(outputDir, 'record-contents.png'), fullPage: true })

    // The keychain asks for the password first.
    await page.locator('[data-test=backupdata-view-item][data-view=keychain]').click()
    await page.locator('[data-test=keychain-password-form]').waitFor()
    await page.locator('[data-test=keychain-password]').fill('wrong one')
    await page.locator('[data-test=keychain-unlock]').click()
    await page.locator('[data-test=keychain-problem]', { hasText: 'The backup password is incorrect' }).waitFor()
    await page.locator('[data-test=keychain-password]').fill('hunter22')
    await page.locator('[data-test=keychain-unlock]').click()
    const login = page.locator('[data-test=keychain-item][data-service="www.example.com"]')
    await login.waitFor({ timeout: 20000 })
    await login.locator('[data-test=keychain-login]').waitFor()
    assert.equal(await page.locator('[data-test=keychain-secret]').count(), 0, 'secrets are masked')
    assert.doesNotMatch(await page.locator('[data-test=keychain-view]').textContent(), /correct horse/)
    await login.locator('[data-test=keychain-show]').click()
    assert.equal(await login.locator('[data-test=keychain-secret]').textContent(), 'correct horse battery staple')
    assert.match(await page.locator('[data-test=keychain-view]').textContent(), /\[certificate\]|Certificate/)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'keychain.png'), fullPage: true })

    // Accounts with the names of the apps that own them.
    await page.locator('[data-test=backupdata-view-item][data-view=accounts]').click()
    const owner = page.locator('[data-test=account-item]').filter({ hasText: 'FieldNotes Sync' }).locator('[data-test=account-owner]')
    await owner.waitFor({ timeout: 20000 })
    assert.match(await owner.textContent(), /^FieldNotes/)
    assert.equal(await page.locator('[data-test=account-item]').count(), 3)
    await page.screenshot({ path: join(outputDir, 'accounts.png'), fullPage: true })

    // Chinese: the validated password stays in the page; nothing is asked again.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=backupdata-view-item][data-view=keychain]').click()
    await page.locator('[data-test=keychain-item]').first().waitFor({ timeout: 20000 })
    assert.equal(await page.locator('[data-test=keychain-password-form]').count(), 0)
    await page.locator('[data-test=keychain-view] dt', { hasText: '访问组' }).first().waitFor()
    await page.locator('[data-test=keychain-login]', { hasText: '网站登录' }).waitFor()
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'keychain-zh.png'), fullPage: true })
    await page.locator('[data-test=backupdata-view-item][data-view=accounts]').click()
    await page.locator('[data-test=accounts-view] dt', { hasText: '应用' }).first().waitFor()

    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.doesNotMatch(p.output(), /hunter22|wrong one|correct horse/)
  })
})
