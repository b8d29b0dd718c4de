// After a backup the page makes the record readable on its own, against the device simulator: a
// full backup is unpacked and its apps gathered; resumed again, that prepared record is not
// unpacked a second time, and one whose unpack is cancelled stays listed; a partial backup of two
// apps and one category is first cut to them, then unpacked and gathered (the steps on this computer
// say so while they have no progress yet), and Backup data shows those apps' data. With backup encryption on, the page asks for the password before it goes on.
// Both languages, at 960 px. Leaves test-output/backupflow*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, fitsWidth, passSettings, session, waitFor, watchCalls, watchPercents } from './helpers.mjs'

const udid = '00008110-000B2C3D4E5F6099'
const devices = [`udid=${udid},name=Flo iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LFLO0001,conn=USB,used=1000000000`]
const apps = ['com.example.fieldnotes', 'com.example.tidepool']
const rawErrors = /device-link|lockdown:|usbmux|i\/o timeout|EOF|MBErrorDomain|backup_|restore_|superseded|sysdata:/

// The backup steps the page calls, in order, seen on the way to the program.
const steps = ['BackupFromDevice', 'PruneBackupToApps', 'DecryptBackupRecord', 'ExtractBackupApps']
async function watchSteps(page) {
  const called = await watchCalls(page, steps.map((s) => `BackupService.${s}`))
  return {
    get steps() { return called.map((c) => c.method.slice('BackupService.'.length)) },
    args: (i) => called[i].args,
    clear: () => (called.length = 0),
  }
}

// Which step the busy panel showed, sampled (a quick step may pass unseen).
async function watchPanel(page) {
  await page.evaluate(() => {
    window.__panel = []
    clearInterval(window.__panelWatch)
    window.__panelWatch = setInterval(() => {
      const el = document.querySelector('[data-test=backup-busy]')
      const op = el?.dataset.op
      if (op && window.__panel[window.__panel.length - 1] !== op) window.__panel.push(op)
    }, 10)
  })
}
const panelSeen = (page) => page.evaluate(() => window.__panel)

// What the busy panel said while a step had no progress yet, as "op: text", every state it drew
// (a mutation observer: a step's first state is drawn before any progress can reach the page).
async function watchWaiting(page) {
  await page.evaluate(() => {
    const seen = (window.__waiting = [])
    const read = () => {
      const el = document.querySelector('[data-test=backup-busy] [data-test=backup-waiting]')
      const said = el && `${el.closest('[data-test=backup-busy]').dataset.op}: ${el.textContent.trim()}`
      if (said && !seen.includes(said)) seen.push(said)
    }
    window.__waitingWatch?.disconnect()
    window.__waitingWatch = new MutationObserver(read)
    window.__waitingWatch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
  })
}
const waitingSeen = (page) => page.evaluate(() => window.__waiting)

async function openBackups(page, p) {
  await page.setViewportSize({ width: 960, height: 800 })
  await page.goto(p.url)
  await passSettings(page)
  await page.locator('[data-test=detail-name]', { hasText: 'Flo iPhone' }).waitFor({ timeout: 30000 })
  await page.locator('.nav-item[data-section=backups]').click()
  await page.locator('[data-test=backup-no-records]').waitFor({ timeout: 30000 })
}

// Chooses the two apps and the notes category in the partial dialog and starts the backup.
async function partialBackup(page) {
  await page.locator('[data-test=backup-partial]').click()
  await page.locator('[data-test=partial-app]').first().waitFor({ timeout: 30000 })
  for (const id of apps) await page.locator(`[data-test=partial-app][data-bundle="${id}"] input`).check()
  await page.locator('[data-test=partial-category][data-key=notes] input').check()
  await page.screenshot({ path: join(outputDir, `backupflow-partial-${await page.evaluate(() => document.documentElement.lang || 'page')}.png`), fullPage: true })
  await page.locator('[data-test=partial-start]').click()
}

// The record in Backup data: both apps with their data, and the chosen category.
async function showsTheApps(page, name) {
  await page.locator('.nav-item[data-section=backupdata]').click()
  await page.locator(`[data-test=backupdata-record][data-name="${name}"] .node.record`).click()
  const contents = page.locator('[data-test=record-contents]')
  for (const id of apps) await contents.locator(`[data-test=contents-app][data-bundle="${id}"][data-has-data=true]`).waitFor({ timeout: 30000 })
  await contents.locator('[data-test=contents-type][data-type=notes]').waitFor()
  // Only the chosen apps are left, with the app group of one of them.
  assert.deepEqual((await contents.locator('[data-test=contents-app]').evaluateAll((els) => els.map((e) => e.dataset.bundle))).sort(),
    [...apps, 'group.com.example.fieldnotes'].sort())
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('backup flow: a backup is unpacked and gathered on its own; a prepared record is not unpacked again; a partial one is cut first', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backupflow', { devices }, async ({ sim, program: p, page }) => {
    const called = await watchSteps(page)
    const rows = page.locator('[data-test=backup-record]')
    const message = page.locator('[data-test=backup-message]')
    const ready = 'The backup is finished. It is unpacked, and its data can be read in Backup data.'
    await openBackups(page, p)
    await page.locator('[data-test=backup-enc-state][data-state=off]').waitFor({ timeout: 30000 })

    // A full backup: unpacked by the device and gathered, nothing cut.
    await watchPanel(page)
    await page.locator('[data-test=backup-full]').click()
    await message.filter({ hasText: ready }).waitFor({ timeout: 180000 })
    assert.deepEqual(called.steps, ['BackupFromDevice', 'DecryptBackupRecord', 'ExtractBackupApps'])
    assert.ok((await panelSeen(page)).includes('unpack'), 'the unpack showed that it runs')
    await waitFor('the record unpacked', async () => (await rows.first().getAttribute('data-unpacked')) === 'yes')
    const full = await rows.first().getAttribute('data-name')

    // Resumed, the prepared record is only gathered again: the device is not asked to unpack it.
    const asked = (await sim.state(udid)).backup.requests
    called.clear()
    await rows.first().locator('[data-test=record-unpack]').click()
    await message.filter({ hasText: 'The backup is unpacked.' }).waitFor({ timeout: 60000 })
    assert.deepEqual(called.steps, ['ExtractBackupApps'])
    assert.equal((await sim.state(udid)).backup.requests, asked)

    // Its tree gone, the record is unpacked again; a cancel there keeps it listed, still to unpack.
    rmSync(join(p.work, 'home', 'tovrax', 'backup', udid, `${full}_unback`), { recursive: true, force: true })
    await page.locator('[data-test=backup-reload]').click()
    await waitFor('the record not unpacked', async () => (await rows.first().getAttribute('data-unpacked')) === 'no')
    await sim.command(`backup ${udid} silent`)
    await rows.first().locator('[data-test=record-unpack]').click()
    await page.locator('[data-test=backup-busy][data-op=unpack]').waitFor({ timeout: 30000 })
    await page.locator('[data-test=backup-cancel]').click()
    await message.filter({ hasText: 'The backup operation was cancelled' }).waitFor({ timeout: 30000 })
    await sim.command(`backup ${udid} clear`)
    assert.equal(await rows.count(), 1)
    assert.equal(await rows.first().getAttribute('data-name'), full)
    assert.equal(await rows.first().getAttribute('data-unpacked'), 'no')

    // A partial backup of two apps and the notes: cut to exactly those, unpacked, gathered.
    called.clear()
    const percents = await watchPercents(page)
    await watchWaiting(page)
    await partialBackup(page)
    await message.filter({ hasText: ready }).waitFor({ timeout: 180000 })
    assert.deepEqual(called.steps, steps)
    // The steps on this computer say so; only the device's steps wait for the device.
    const waiting = await waitingSeen(page)
    for (const op of ['prune', 'extract']) assert.ok(waiting.includes(`${op}: Reading the backup on this computer…`), `${op}: ${waiting}`)
    assert.ok(waiting.includes('backup: Waiting for the device to start…'), String(waiting))
    assert.deepEqual(waiting.filter((w) => /^(prune|extract): Waiting/.test(w)), [])
    assert.deepEqual(called.args(1)[1], [...apps, 'sysdata:notes'])
    assert.ok((await percents.seen()).some((v) => v > 0), 'progress was shown')
    await waitFor('two records', async () => (await rows.count()) === 2)
    const partial = await rows.first().getAttribute('data-name')
    assert.notEqual(partial, full)
    assert.equal(await rows.first().getAttribute('data-type'), 'partial')
    assert.equal(await rows.first().getAttribute('data-unpacked'), 'yes')
    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backupflow.png'), fullPage: true })

    await showsTheApps(page, partial)
    await page.screenshot({ path: join(outputDir, 'backupflow-data.png'), fullPage: true })

    // The same section in Chinese: the categories' labels.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('.nav-item[data-section=backups]').click()
    await page.locator('[data-test=backup-partial]').click()
    await page.locator('[data-test=partial-category][data-key=notes]', { hasText: '备忘录' }).waitFor({ timeout: 30000 })
    await page.locator('[data-test=partial-category][data-key=sms]', { hasText: '信息' }).waitFor()
    assert.doesNotMatch(await page.locator('[data-test=partial-dialog]').textContent(), /backup_category|cat_/)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backupflow-zh.png'), fullPage: true })
  })
})

test('backup flow: an encrypted partial backup asks for the password, then is cut, unpacked and gathered', { timeout: 300000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backupflow-encrypted', { devices }, async ({ program: p, page }) => {
    const called = await watchSteps(page)
    const rows = page.locator('[data-test=backup-record]')
    const message = page.locator('[data-test=backup-message]')
    await openBackups(page, p)
    await page.locator('[data-test=password-set]').click()
    await page.locator('[data-test=password-new]').fill('tidal-7')
    await page.locator('[data-test=password-repeat]').fill('tidal-7')
    await page.locator('[data-test=password-save]').click()
    await page.locator('[data-test=backup-enc-state][data-state=on]').waitFor({ timeout: 60000 })

    // In Chinese: the backup is made, and the page waits for the password to go on.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await partialBackup(page)
    const dialog = page.locator('[data-test=unpack-dialog]')
    await dialog.waitFor({ timeout: 180000 })
    await message.filter({ hasText: '备份已完成。' }).waitFor()
    await dialog.locator('h2', { hasText: /[\u4e00-\u9fff]/ }).waitFor()
    assert.deepEqual(called.steps, ['BackupFromDevice'])
    await rows.first().waitFor()
    assert.equal(await rows.first().getAttribute('data-unpacked'), 'no')
    await page.screenshot({ path: join(outputDir, 'backupflow-password-zh.png'), fullPage: true })
    await page.locator('[data-test=unpack-password]').fill('tidal-7')
    await watchWaiting(page)
    await page.locator('[data-test=unpack-start]').click()
    await message.filter({ hasText: '备份已完成。备份已解包' }).waitFor({ timeout: 180000 })
    assert.deepEqual(called.steps, steps)
    // The cut and the gathering run on this computer, and say so in Chinese too.
    const waiting = await waitingSeen(page)
    for (const op of ['prune', 'extract']) assert.ok(waiting.includes(`${op}: 正在读取本机上的备份…`), `${op}: ${waiting}`)
    assert.deepEqual(called.args(1).slice(1), [[...apps, 'sysdata:notes'], 'tidal-7'])
    await waitFor('the record unpacked', async () => (await rows.first().getAttribute('data-unpacked')) === 'yes')
    assert.doesNotMatch(await page.locator('body').textContent(), rawErrors)
    assert.doesNotMatch(p.output(), /tidal-7/)
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backupflow-encrypted-zh.png'), fullPage: true })

    const name = await rows.first().getAttribute('data-name')
    await page.locator('.titlebar [data-lang=en-US]').click()
    await showsTheApps(page, name)
  })
})
