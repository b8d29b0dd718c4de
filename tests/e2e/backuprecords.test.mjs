// The backups section's record list and password steps in the real program against the device
// simulator: a full backup shows no app count, a partial one of two apps (one with a shared group
// container) counts two and names its data, both sections list the newest record first; setting,
// changing and removing the password each say what happened, and a refused step after a good one
// shows only its refusal, with the device's code as a detail. Both languages, at 960 px.
// Leaves test-output/backuprecords*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, waitFor, fitsWidth } from './helpers.mjs'

const udid = '00008110-000B2C3D4E5F6072'
const devices = [`udid=${udid},name=Cai iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LCAI0001,conn=USB,used=1000000000`]
const rawErrors = /MBErrorDomain|backup_|lockdown:|device-link|\(208\)|（208）/

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

async function language(page, tag) {
  await page.locator(`.titlebar [data-lang=${tag}]`).click()
  await page.locator('[data-test=backup-full]', { hasText: tag === 'zh-CN' ? '完整备份' : 'Full backup' }).waitFor()
}

test('backup records: app counts, categories and order; the three password steps and a refusal', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backuprecords', { devices }, async ({ program: p, page }) => {
    const rows = page.locator('[data-test=backup-record]')
    const message = page.locator('[data-test=backup-message]')
    const busy = page.locator('[data-test=backup-busy]')
    const idle = async () => {
      await waitFor('the section to be idle', async () => (await busy.count()) === 0 && (await page.locator('[data-test=backup-full]').isEnabled()), 120000)
    }

    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Cai iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=backups]').click()
    await language(page, 'en-US')
    await page.locator('[data-test=backup-no-records]').waitFor()
    await page.locator('[data-test=backup-enc-state][data-state=off]').waitFor({ timeout: 30000 })

    // A full backup holds every app: no count of its (empty) app list.
    await page.locator('[data-test=backup-full]').click()
    await message.filter({ hasText: 'The backup is finished.' }).waitFor({ timeout: 120000 })
    await idle()
    await rows.first().waitFor()
    const full = rows.first()
    assert.equal(await full.getAttribute('data-type'), 'full')
    assert.equal((await full.locator('[data-test=record-apps]').textContent()).trim(), 'All')
    assert.doesNotMatch(await page.locator('[data-test=backup-records]').textContent(), /\b0 apps\b/)
    const fullName = await full.getAttribute('data-name')

    // A partial backup of two apps, one of which shares a group container, and one category.
    await page.locator('[data-test=backup-partial]').click()
    await page.locator('[data-test=partial-app]').first().waitFor({ timeout: 30000 })
    await page.locator('[data-test=partial-app][data-bundle="com.example.fieldnotes"] input').check()
    await page.locator('[data-test=partial-app][data-bundle="com.example.tidepool"] input').check()
    await page.locator('[data-test=partial-category][data-key=notes] input').check()
    await page.locator('[data-test=partial-start]').click()
    await waitFor('the partial record', async () => (await rows.count()) === 2 && (await rows.first().getAttribute('data-type')) === 'partial', 120000)
    await idle()
    const partial = rows.first()
    const partialName = await partial.getAttribute('data-name')
    assert.ok(partialName > fullName, `${partialName} is listed before ${fullName}`)
    assert.equal((await partial.locator('[data-test=record-apps]').textContent()).trim(), '2')
    assert.equal((await partial.locator('[data-test=record-categories]').textContent()).trim(), 'Notes')
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backuprecords.png'), fullPage: true })
    await language(page, 'zh-CN')
    await partial.locator('[data-test=record-categories]', { hasText: '备忘录' }).waitFor()
    assert.equal((await rows.nth(1).locator('[data-test=record-apps]').textContent()).trim(), '全部')
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backuprecords-zh.png'), fullPage: true })
    await language(page, 'en-US')

    // Backup data lists the same records, the newest first.
    await page.locator('.nav-item[data-section=backupdata]').click()
    const tree = page.locator('[data-test=backupdata-record]')
    await waitFor('both records in the tree', async () => (await tree.count()) === 2)
    assert.deepEqual(await tree.evaluateAll((els) => els.map((e) => e.dataset.name)), [partialName, fullName])
    await page.locator('.nav-item[data-section=backups]').click()
    await rows.first().waitFor()

    // Each password step says what it did, in both languages.
    const problem = page.locator('[data-test=password-problem]')
    const step = async (open, fill, en, zh) => {
      await page.locator(`[data-test=${open}]`).click()
      for (const [field, value] of Object.entries(fill)) await page.locator(`[data-test=${field}]`).fill(value)
      await page.locator('[data-test=password-save]').click()
      await message.filter({ hasText: en }).waitFor({ timeout: 60000 })
      assert.equal(await message.getAttribute('data-kind'), 'good')
      await language(page, 'zh-CN')
      await message.filter({ hasText: zh }).waitFor()
      await language(page, 'en-US')
    }
    await step('password-set', { 'password-new': 'first-pw', 'password-repeat': 'first-pw' },
      'Encryption is on: backups of this device are now encrypted with the new password.', '加密已开启：此设备的备份现在使用新密码加密。')
    await page.locator('[data-test=backup-enc-state][data-state=on]').waitFor({ timeout: 30000 })
    await step('password-change', { 'password-old': 'first-pw', 'password-new': 'second-pw', 'password-repeat': 'second-pw' },
      'The backup password was changed.', '备份密码已更改。')

    // A wrong current password after that change: the refusal alone, the device's code beside it.
    await page.locator('[data-test=password-change]').click()
    await page.locator('[data-test=password-old]').fill('not-the-pw')
    await page.locator('[data-test=password-new]').fill('third-pw')
    await page.locator('[data-test=password-repeat]').fill('third-pw')
    await page.locator('[data-test=password-save]').click()
    await problem.waitFor({ timeout: 60000 })
    assert.equal(await message.count(), 0, 'the earlier success is gone')
    const refusal = await problem.textContent()
    assert.match(refusal, /refused the backup password\. Check the password and try again\./)
    assert.equal((await problem.locator('[data-test=password-problem-code]').textContent()).trim(), 'Device code 208')
    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backuprecords-refused.png'), fullPage: true })
    await page.locator('[data-test=password-form] button[type=button]').click()

    await step('password-remove', { 'password-old': 'second-pw' },
      'Encryption is off: backups of this device are no longer encrypted.', '加密已关闭：此设备的备份不再加密。')
    await page.locator('[data-test=backup-enc-state][data-state=off]').waitFor({ timeout: 30000 })

    // The refusal in Chinese reads the same way: no code in the sentence, a full stop at its end.
    await language(page, 'zh-CN')
    await page.locator('[data-test=password-set]').click()
    await page.locator('[data-test=password-new]').fill('x-pw')
    await page.locator('[data-test=password-repeat]').fill('x-pw')
    await page.locator('[data-test=password-save]').click()
    await message.filter({ hasText: '加密已开启' }).waitFor({ timeout: 60000 })
    await page.locator('[data-test=password-remove]').click()
    await page.locator('[data-test=password-old]').fill('wrong-pw')
    await page.locator('[data-test=password-save]').click()
    await problem.waitFor({ timeout: 60000 })
    assert.equal(await message.count(), 0)
    assert.match(await problem.textContent(), /设备拒绝了备份密码，请检查密码后重试。/)
    assert.equal((await problem.locator('[data-test=password-problem-code]').textContent()).trim(), '设备代码 208')
    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backuprecords-refused-zh.png'), fullPage: true })
  })
})
