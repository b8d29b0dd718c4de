// The backups section of the real program against the device simulator: a full backup reaches
// 100 % and is listed, a cancelled one leaves nothing, a confirmed restore writes the phone's files
// back (before any password: a device that encrypts refuses restores), and with a password set an
// encrypted backup is listed as such and unpacked with it. The restore dialog moves data out (each
// type's bulk export), and a backup is cancelled when another device is selected, leaving the
// earlier record as it was. Both languages, at 960 px. Leaves test-output/backups*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session, sleep, waitFor, watchPercents, answerDialog, dataFolder, sampleDevices, sampleUdid, sampletree, assertChineseDrawn } from './helpers.mjs'

const udid = '00008110-000B2C3D4E5F6071'
const devices = [`udid=${udid},name=Bea iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LBEA0001,conn=USB,used=1000000000`]
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const rawErrors = /device-link|lockdown:|usbmux|i\/o timeout|EOF|MBErrorDomain|backup_|restore_|superseded|not available in this build/

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('backups section: back up, cancel, restore, encrypt and unpack', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backups', { devices }, async ({ sim, program: p, page }) => {
    const rows = page.locator('[data-test=backup-record]')
    const message = page.locator('[data-test=backup-message]')
    const busy = page.locator('[data-test=backup-busy]')
    const deviceFolder = join(p.work, 'home', 'tovrax', 'backup', udid)
    const folderNames = () => (existsSync(deviceFolder) ? readdirSync(deviceFolder).sort() : [])

    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Bea iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=backups]').click()
    await page.locator('[data-test=backups-section]').waitFor()
    await page.locator('[data-test=backup-no-records]').waitFor()
    await page.locator('[data-test=backup-enc-state][data-state=off]').waitFor({ timeout: 30000 })

    // A full backup: the shown percentage only grows and reaches 100.
    const percents = await watchPercents(page, 'backup')
    await page.locator('[data-test=backup-full]').click()
    await busy.waitFor()
    await message.filter({ hasText: 'The backup is finished.' }).waitFor({ timeout: 120000 })
    const seen = await percents.seen()
    assert.ok(seen.length > 0, 'progress was shown')
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `progress fell: ${seen}`)
    assert.ok(seen.every((v) => v <= 100))
    await rows.first().waitFor()
    assert.equal(await rows.count(), 1)
    const first = await rows.first().getAttribute('data-name')
    assert.equal(await rows.first().getAttribute('data-type'), 'full')
    assert.equal(await rows.first().getAttribute('data-encrypted'), 'false')
    // The page went on to unpack it.
    assert.deepEqual(folderNames(), [first, `${first}_unback`])
    // The record shows its date from the name (in the page's one date form), its type and version.
    const cells = await rows.first().locator('td').allTextContents()
    const shownDate = first.replace(/^(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})-(\d{2}).*$/, '$1 $2:$3')
    assert.equal(cells[0].trim(), shownDate)
    // The same record in Backup data reads the same, in both languages.
    await page.locator('.nav-item[data-section=backupdata]').click()
    const node = page.locator(`[data-test=backupdata-record][data-name="${first}"] .node-name`)
    await node.filter({ hasText: shownDate }).waitFor({ timeout: 20000 })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('.nav-item[data-section=backups]').click()
    await rows.first().locator('td', { hasText: shownDate }).first().waitFor({ timeout: 20000 })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await rows.first().waitFor()
    assert.equal(cells[1].trim(), 'Full')
    assert.equal(cells[2].trim(), '16.4.1')
    await page.screenshot({ path: join(outputDir, 'backups.png'), fullPage: true })

    // The partial dialog offers the encrypted-only categories only once backups are encrypted.
    await page.locator('[data-test=backup-partial]').click()
    await page.locator('[data-test=partial-app]').first().waitFor({ timeout: 30000 })
    assert.ok(await page.locator('[data-test=partial-category][data-key=health] input').isDisabled())
    assert.ok(await page.locator('[data-test=partial-category][data-key=notes] input').isEnabled())
    await page.locator('[data-test=partial-dialog] .dialog-actions .btn').first().click()

    // A cancelled backup leaves nothing behind.
    await sim.command(`backup ${udid} silent`)
    await page.locator('[data-test=backup-full]').click()
    await busy.waitFor()
    await page.locator('[data-test=backup-elapsed]').waitFor()
    await page.locator('[data-test=backup-cancel]').click()
    await message.filter({ hasText: 'The backup operation was cancelled' }).waitFor({ timeout: 30000 })
    await sim.command(`backup ${udid} clear`)
    await page.locator('[data-test=backup-reload]').click()
    await waitFor('the list after the cancel', async () => (await rows.count()) === 1)
    await waitFor('no work folder', () => JSON.stringify(folderNames()) === JSON.stringify([first, `${first}_unback`]))

    // A confirmed restore writes the phone's files back; the device restarts.
    const full = (await sim.state(udid)).backup
    await sim.command(`backup ${udid} wipe`)
    assert.equal((await sim.state(udid)).backup.files, 0)
    await rows.first().locator('[data-test=record-restore]').click()
    const warning = page.locator('[data-test=restore-warning]')
    await warning.waitFor()
    const text = await warning.textContent()
    assert.match(text, /Bea iPhone/)
    assert.match(text, /restarts/)
    await page.screenshot({ path: join(outputDir, 'backups-restore.png'), fullPage: true })
    await page.locator('[data-test=restore-confirm]').click()
    await message.filter({ hasText: 'The backup was restored.' }).waitFor({ timeout: 120000 })
    const after = (await sim.state(udid)).backup
    assert.equal(after.files, full.files)
    assert.equal(after.reboots, full.reboots + 1)
    // The device restarts: it leaves the list for a moment and is selected again when it is back
    // (by the page itself, or by a click when the page missed the return).
    await sleep(2500)
    await waitFor('the device back', async () => {
      if ((await page.locator('[data-test=backup-enc-state][data-state=off]').count()) > 0) return true
      await page.locator('.nav-item[data-section=device]').click()
      await page.locator('[data-test=device-refresh]').click()
      await page.locator('[data-test=device-item]').first().click({ timeout: 5000 }).catch(() => {})
      await page.locator('.nav-item[data-section=backups]').click()
      await sleep(1000)
      return false
    }, 60000)
    await page.locator('[data-test=password-set]').click()
    await page.locator('[data-test=password-new]').fill('hunter22')
    await page.locator('[data-test=password-repeat]').fill('hunter22')
    assert.equal(await page.locator('[data-test=password-new]').getAttribute('type'), 'password')
    await page.locator('[data-test=password-save]').click()
    await page.locator('[data-test=backup-enc-state][data-state=on]').waitFor({ timeout: 60000 })
    assert.equal((await sim.state(udid)).backup.encrypted, true)
    await page.locator('[data-test=backup-full]').click()
    await message.filter({ hasText: 'The backup is finished.' }).waitFor({ timeout: 120000 })
    await waitFor('two records', async () => (await rows.count()) === 2)
    const encryptedRow = rows.first()
    assert.equal(await encryptedRow.getAttribute('data-encrypted'), 'true')
    assert.equal((await encryptedRow.locator('td').nth(3).textContent()).trim(), 'Yes')
    // The page asks for the password to unpack the new record.
    await page.locator('[data-test=unpack-dialog]').waitFor()
    await page.locator('[data-test=unpack-password]').fill('hunter22')
    await page.locator('[data-test=unpack-start]').click()
    await message.filter({ hasText: 'It is unpacked' }).waitFor({ timeout: 120000 })
    await waitFor('the unpacked mark', async () => (await rows.first().getAttribute('data-unpacked')) === 'yes')
    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.doesNotMatch(p.output(), /hunter22/)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'backups-encrypted.png'), fullPage: true })

    // A partial backup of one category and one app, with the password set: health is offered now.
    await page.locator('[data-test=backup-partial]').click()
    await page.locator('[data-test=partial-app]').first().waitFor({ timeout: 30000 })
    assert.ok(await page.locator('[data-test=partial-category][data-key=health] input').isEnabled())
    await page.locator('[data-test=partial-category][data-key=notes] input').check()
    await page.locator('[data-test=partial-app] input').first().check()
    await page.screenshot({ path: join(outputDir, 'backups-partial.png'), fullPage: true })
    await page.locator('[data-test=partial-start]').click()
    await message.filter({ hasText: 'The backup is finished.' }).waitFor({ timeout: 120000 })
    await page.locator('[data-test=unpack-dialog]').waitFor()
    await page.locator('[data-test=unpack-password]').fill('hunter22')
    await page.locator('[data-test=unpack-start]').click()
    await message.filter({ hasText: 'It is unpacked' }).waitFor({ timeout: 120000 })
    await waitFor('three records', async () => (await rows.count()) === 3)
    assert.equal(await rows.first().getAttribute('data-type'), 'partial')
    assert.equal(await rows.first().locator('[data-test=record-restore]').count(), 0)

    // The same section in Chinese.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=backup-records] h3', { hasText: '此设备的备份' }).waitFor()
    await page.locator('[data-test=backup-full]', { hasText: '完整备份' }).waitFor()
    assert.equal((await rows.first().locator('td').nth(3).textContent()).trim(), '是')
    await message.filter({ hasText: '备份已完成。' }).waitFor()
    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'backups-zh.png'), fullPage: true })
  })
})

// The sample phone's record, unpacked, and a second phone to switch to.
const other = '00008110-000C3D4E5F607182'
// A small used size, so that the space check passes on any test machine.
const twoDevices = [`${sampleDevices[0]},used=1000000000`, `udid=${other},name=Tom iPhone,type=iPhone14,2,version=17.2,build=21C62,serial=F2LTOM0001,conn=USB`]

// Every file's relative name and bytes below a folder, hashed: equal digests mean an unchanged folder.
function folderDigest(root) {
  const files = []
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = join(dir, e.name)
      if (e.isDirectory()) walk(p)
      else if (e.isFile()) files.push(p)
    }
  }
  walk(root)
  const h = createHash('sha256')
  for (const f of files) h.update(f.slice(root.length)).update('\0').update(readFileSync(f)).update('\0')
  return `${h.digest('hex')}/${files.length}`
}

test('backups section: moving data from the restore dialog; a backup cancelled when another device is selected', { timeout: 300000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the dialogs') }, async () => {
  await session(browser, 'backups-move', { devices: twoDevices }, async ({ sim, program: p, page }) => {
    const rows = page.locator('[data-test=backup-record]')
    const message = page.locator('[data-test=backup-message]')
    const busy = page.locator('[data-test=backup-busy]')
    // While `hold.ms` is set, the answers of the moves asked meanwhile reach the page that much later.
    const moveId = methodId('BackupService.MigrateExportUnback')
    const hold = { ms: 0, calls: new Set() }
    // While `crowded` is set, the record list shows the record as a partial one holding every
    // category, whose long list narrows the actions column.
    const recordsId = methodId('BackupService.GetBackupRecords')
    const crowd = { on: false, calls: new Set() }
    const everything = ['sms', 'contacts', 'photos', 'safari', 'callhistory', 'keychain', 'calendar', 'notes', 'tcc', 'reminders', 'voicememos', 'health']
    await routeCalls(page, {
      onCall: (call) => {
        if (call.id === moveId && hold.ms) hold.calls.add(call.callbackID)
        if (call.id === recordsId && crowd.on) crowd.calls.add(call.callbackID)
      },
      onReply: (reply, pass) => {
        if (crowd.calls.delete(reply.callbackid) && Array.isArray(reply.result?.Data))
          return pass({ ...reply, result: { ...reply.result, Data: reply.result.Data.map((r) => ({ ...r, Type: 'partial', Categories: everything, AppCount: 12 })) } })
        return hold.calls.delete(reply.callbackid) ? pass(reply, hold.ms) : pass()
      },
    })
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', sampleUdid])
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
    const deviceFolder = join(dataDir, 'backup', sampleUdid)
    const record = join(deviceFolder, '20260101-120000')
    // Marked as a full backup, as the program marks the ones it makes: only those are restored.
    writeFileSync(join(record, 'tovrax_record.json'), JSON.stringify({ Type: 'full' }, null, 2))
    const before = folderDigest(record)

    // At 960 px a record's actions keep their labels on one line, however long its list of data.
    const oneLine = (button) => button.evaluate((el) => {
      const text = document.createRange()
      text.selectNodeContents(el)
      return text.getClientRects().length === 1 && el.scrollWidth <= el.clientWidth
    })
    crowd.on = true
    await page.locator('.nav-item[data-section=backups]').click()
    const row = rows.first()
    for (const [lang, label] of [['en-US', 'Unpack again'], ['zh-CN', '重新解包']]) {
      await page.locator(`.titlebar [data-lang=${lang}]`).click()
      const unpack = row.locator('[data-test=record-unpack]', { hasText: label })
      await unpack.waitFor({ timeout: 30000 })
      assert.ok(await oneLine(unpack), `"${label}" on one line`)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), `fits at 960 px (${lang})`)
    }
    await page.screenshot({ path: join(outputDir, 'backups-crowded-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()
    crowd.on = false
    await page.locator('[data-test=backup-reload]').click()
    await waitFor('the record listed as it is', async () => (await row.getAttribute('data-type')) === 'full', 30000)
    assert.equal(await row.getAttribute('data-unpacked'), 'yes')

    // The restore dialog offers each type's bulk export in its one format.
    await row.locator('[data-test=record-restore]').click()
    const dialog = page.locator('[data-test=restore-dialog]')
    const move = dialog.locator('[data-test=move-data]')
    await move.waitFor()
    assert.deepEqual(await move.locator('[data-test=move-type]').evaluateAll((els) => els.map((e) => e.dataset.type)),
      ['contacts', 'calendar', 'reminders', 'photos', 'voicememos'])
    await move.locator('[data-test=move-type][data-type=contacts]', { hasText: 'vCard (.vcf)' }).waitFor()

    // All contacts as one vCard: the saved path and "show in folder". While the file chooser is open
    // no time counts; it counts from the chosen path (the answer is held back to see it).
    const vcf = join(p.work, 'everyone.vcf')
    const contacts = move.locator('[data-test=move-type][data-type=contacts]')
    const contactsBusy = contacts.locator('[data-test=move-busy]')
    hold.ms = 5000
    await contacts.locator('[data-test=move-export]').click()
    await contactsBusy.filter({ hasText: 'Choose where to save it…' }).waitFor()
    await sleep(2500)
    assert.equal((await contactsBusy.textContent()).trim(), 'Choose where to save it…')
    await answerDialog(page, 'Export contacts \\(vCard\\)', vcf)
    assert.match((await contactsBusy.textContent()).trim(), /^Exporting… 0:0[0-2]$/)
    hold.ms = 0
    await contacts.locator('[data-test=move-result][data-kind=ok]', { hasText: `Saved to ${vcf}` }).waitFor({ timeout: 30000 })
    await contacts.locator('[data-test=move-reveal]', { hasText: 'Show in folder' }).waitFor()
    assert.match(readFileSync(vcf, 'utf8'), /^BEGIN:VCARD/)
    await page.screenshot({ path: join(outputDir, 'backups-move.png'), fullPage: true })

    // The photos export shows that it waits for its folder, and the dialog can be left meanwhile: the result then
    // comes as a notice, and stays with the record's dialog.
    const dest = join(p.work, 'photos')
    mkdirSync(dest)
    const photos = move.locator('[data-test=move-type][data-type=photos]')
    await photos.locator('[data-test=move-export]').click()
    await photos.locator('[data-test=move-busy]', { hasText: 'Choose where to save it…' }).waitFor()
    // The same wait in Chinese, drawn as Chinese.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await photos.locator('[data-test=move-busy]', { hasText: '请选择保存位置…' }).waitFor()
    await assertChineseDrawn(page, ['[data-test=move-type][data-type=photos] [data-test=move-busy]'])
    await page.screenshot({ path: join(outputDir, 'backups-move-choosing-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await page.locator('[data-test=restore-cancel]').click()
    await dialog.waitFor({ state: 'detached' })
    await answerDialog(page, 'Select Export Folder', dest)
    await page.locator('.notice', { hasText: /Copied \d+ of \d+ files to/ }).waitFor({ timeout: 30000 })
    assert.ok(readdirSync(dest).length > 0)
    await row.locator('[data-test=record-restore]').click()
    await photos.locator('[data-test=move-result][data-kind=ok]', { hasText: dest }).waitFor()
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await move.locator('h3', { hasText: '将数据迁移到其他设备' }).waitFor()
    await photos.locator('[data-test=move-result]', { hasText: '已复制' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'backups-move-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await page.locator('[data-test=restore-cancel]').click()
    assert.equal(folderDigest(record), before)

    // A backup that hangs; another device selected meanwhile cancels it, and nothing of it shows
    // for the new device.
    await sim.command(`backup ${sampleUdid} silent`)
    await page.locator('[data-test=backup-full]').click()
    await busy.waitFor({ timeout: 30000 })
    await waitFor('the work folder', () => readdirSync(deviceFolder).some((n) => n.endsWith('.inprogress')), 30000)
    await page.locator('.nav-item[data-section=device]').click()
    await page.locator(`[data-test=device-item][data-udid="${other}"]`).click()
    await page.locator('[data-test=detail-name]', { hasText: 'Tom iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.notice', { hasText: 'Another device was selected: the backup operation on Sample iPhone was cancelled.' }).waitFor({ timeout: 10000 })
    // Cancelled, not left to time out: the work folder goes at once.
    await waitFor('the work folder gone', () => !readdirSync(deviceFolder).some((n) => n.endsWith('.inprogress')), 20000)
    await page.locator('.nav-item[data-section=backups]').click()
    await page.locator('[data-test=backup-no-records]').waitFor({ timeout: 30000 })
    await sleep(2000)  // the cancelled backup's answer has come and gone
    assert.equal(await busy.count(), 0)
    assert.equal(await message.count(), 0)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'backups-other-device.png'), fullPage: true })

    // Back on the first phone: its records as they were, no progress of the cancelled backup.
    await sim.command(`backup ${sampleUdid} clear`)
    await page.locator('.nav-item[data-section=device]').click()
    await page.locator(`[data-test=device-item][data-udid="${sampleUdid}"]`).click()
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('.nav-item[data-section=backups]').click()
    await rows.first().waitFor({ timeout: 30000 })
    assert.equal(await rows.count(), 1)
    assert.equal(await busy.count(), 0)
    assert.deepEqual(readdirSync(deviceFolder).sort(), ['20260101-120000', '20260101-120000_unback'])
    assert.equal(folderDigest(record), before)
    await page.screenshot({ path: join(outputDir, 'backups-after-cancel-zh.png'), fullPage: true })
  })
})

// The update ends this run: it asks before it cancels a backup still running (kept running, the
// backup goes on); agreed to, the backup is cancelled before the update starts, so its work folder
// goes and no record is left half-made. The update offer is put into the program's own
// answer on the way to the page (no update service runs here).
test('backups section: an update asks, then cancels a running backup before it installs', { timeout: 200000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backups-update', { devices }, async ({ sim, program: p, page }) => {
    const [checkUpdate, startUpdate, cancelBackup] = ['AppService.CheckUpdate', 'AppService.StartUpdate', 'BackupService.CancelActiveBackup'].map(methodId)
    const called = []
    const checks = new Set()
    await routeCalls(page, {
      onCall: (call) => {
        called.push(call.id)
        if (call.id === checkUpdate) checks.add(call.callbackID)
      },
      onReply: (r, pass) => {
        if (!checks.delete(r.callbackid)) return pass()
        // Without an update service the check answers offline (or fails): made an offer.
        const was = r.result?.Status === 0 && typeof r.result.Data === 'object' ? r.result.Data : {}
        pass({ ...r, result: { Status: 0, Error: '', Data: { currentVersion: 20261106, min: '', url: '', notes: '', notesEn: '', pkgUrl: '', stale: false, loaded: true,
          ...was, latest: '99990101', needUpdate: true, canSelfUpdate: true, online: true, forceUpdate: false } } })
      },
    })
    const deviceFolder = join(p.work, 'home', 'tovrax', 'backup', udid)
    const inProgress = () => existsSync(deviceFolder) && readdirSync(deviceFolder).some((n) => n.endsWith('.inprogress'))
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Bea iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=backups]').click()
    await page.locator('[data-test=backup-no-records]').waitFor({ timeout: 30000 })

    await sim.command(`backup ${udid} silent`)
    await page.locator('[data-test=backup-full]').click()
    await page.locator('[data-test=backup-busy]').waitFor({ timeout: 30000 })
    await waitFor('the work folder', inProgress, 30000)
    await page.locator('[data-test=version]').click()
    await page.locator('[data-test=update-notice]').waitFor({ timeout: 30000 })
    // The update asks first; kept running, the backup goes on and nothing is installed.
    const confirm = page.locator('[data-test=update-backup-confirm]')
    await page.locator('[data-test=update-now]').click()
    await confirm.filter({ hasText: 'Updating cancels the backup operation running on Bea iPhone.' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'backups-update-confirm.png') })
    await confirm.locator('[data-test=update-backup-keep]').click()
    await confirm.waitFor({ state: 'detached' })
    await sleep(1000)
    assert.ok(!called.includes(cancelBackup) && !called.includes(startUpdate), `nothing was cancelled or started: ${called.join(' ')}`)
    assert.ok(inProgress(), 'the backup goes on')
    await page.locator('[data-test=backup-busy]').waitFor()
    // Asked again in Chinese, and agreed to.
    await page.evaluate(() => document.querySelector('.titlebar [data-lang=zh-CN]').click())
    await page.locator('[data-test=update-now]', { hasText: '立即更新' }).click()
    await confirm.filter({ hasText: '更新会取消正在 Bea iPhone 上进行的备份操作' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'backups-update-confirm-zh.png') })
    await confirm.locator('[data-test=update-backup-stop]').click()
    // This build cannot replace itself: the update fails in words, after the backup was cancelled.
    await page.locator('[data-test=update-failed]').waitFor({ timeout: 60000 })
    assert.ok(called.includes(cancelBackup), 'the backup was cancelled')
    assert.ok(called.indexOf(cancelBackup) < called.indexOf(startUpdate), `cancelled before the update started: ${called.join(' ')}`)
    await waitFor('the work folder gone', () => !inProgress(), 20000)
    assert.equal(await page.locator('[data-test=backup-busy]').count(), 0)
    assert.doesNotMatch(await page.locator('[data-test=update-failed]').textContent(), rawErrors)
    await page.screenshot({ path: join(outputDir, 'backups-update.png') })
    await page.locator('[data-test=update-failed] h2', { hasText: /[\u4e00-\u9fff]/ }).waitFor()
    await page.screenshot({ path: join(outputDir, 'backups-update-zh.png') })
  })
})
