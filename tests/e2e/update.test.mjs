// The version area of the real program: a build older than the lowest one allowed is told so even
// when no newer version is offered (the offer is put into the program's own answer on its way to
// the page: no update service runs here), and the product website is offered only when a
// remote service is configured (a loopback one here), as that service's site. Both languages, at
// 960 px. Leaves test-output/update-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session, waitFor } from './helpers.mjs'

const devices = ['udid=00008110-000E5F6071829304,name=Ida iPhone,type=iPhone14,2,version=17.2,build=21C62,serial=F2LIDA0001,conn=USB']

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('update: a forced update with no newer version shows its notice; no website without a remote service', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'update-forced', { devices }, async ({ program: p, page }) => {
    const versionInfo = methodId('AppService.GetVersionInfo')
    let forced = false
    const asked = new Set()
    await routeCalls(page, {
      onCall: (call) => {
        if (forced && call.id === versionInfo) asked.add(call.callbackID)
      },
      onReply: (reply, pass) => {
        if (!asked.delete(reply.callbackid)) return pass()
        // This very build is the newest offered, but builds below 99990101 are no longer allowed.
        pass({ ...reply, result: { Status: 0, Error: '', Data: { currentVersion: 20261106, latest: '20261106', min: '99990101', url: 'https://downloads.example.invalid/tovrax',
          notes: '', notesEn: '', pkgUrl: '', canSelfUpdate: true, needUpdate: false, forceUpdate: true, stale: false, loaded: true, online: false } } })
      },
    })
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Ida iPhone' }).waitFor({ timeout: 30000 })
    // No remote service is configured: no website is offered.
    assert.equal(await page.locator('[data-test=site-link]').count(), 0)

    forced = true
    await page.reload()
    const notice = page.locator('[data-test=update-notice]')
    await notice.locator('[data-test=update-required]', { hasText: 'no longer supported, and no newer version is offered' }).waitFor({ timeout: 30000 })
    await notice.locator('h2', { hasText: 'An update is required' }).waitFor()
    // Nothing to install and no way to put it off: only the download page.
    assert.equal(await notice.locator('[data-test=update-now]').count(), 0)
    assert.deepEqual((await notice.locator('.dialog-actions .btn').allTextContents()).map((s) => s.trim()), ['Open download page'])
    await page.keyboard.press('Escape')
    await notice.waitFor()
    await page.screenshot({ path: join(outputDir, 'update-forced.png') })

    await page.evaluate(() => localStorage.setItem('tovrax.language', 'zh-CN'))
    await page.reload()
    await notice.locator('h2', { hasText: '需要更新' }).waitFor({ timeout: 30000 })
    await notice.locator('[data-test=update-required]', { hasText: '暂未提供更新的版本' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'update-forced-zh.png') })
  })
})

test('update: with a remote service configured, the version area offers its website', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  // The remote service answers nothing it is asked: the site is named by its address alone.
  const server = createServer((req, res) => res.writeHead(404).end())
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const site = `http://127.0.0.1:${server.address().port}/`
  try {
    await session(browser, 'update-site', { devices, env: { TOVRAX_SERVICE_URL: site + 'api/', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' } }, async ({ program: p, page }) => {
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      const link = page.locator('[data-test=site-link]')
      await link.filter({ hasText: 'Website' }).waitFor({ timeout: 30000 })
      assert.equal(await link.getAttribute('title'), site)
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await link.filter({ hasText: '官网' }).waitFor()
      assert.ok(await page.locator('.titlebar').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the title bar fits')
      await page.screenshot({ path: join(outputDir, 'update-site-zh.png') })
    })
  } finally {
    await new Promise((r) => server.close(r))
  }
})

test('update: during a backup the update asks first, and Escape keeps the backup running', { timeout: 150000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  // Little in use on the device, so that the backup's space check passes.
  const roomy = [`${devices[0]},used=1000000`]
  await session(browser, 'update-during-backup', { devices: roomy }, async ({ program: p, page }) => {
    const checkUpdate = methodId('AppService.CheckUpdate')
    const backupCall = methodId('BackupService.BackupFromDevice')
    const startUpdate = methodId('AppService.StartUpdate')
    const checks = new Set()
    const backups = new Set()
    let updateStarted = false
    await routeCalls(page, {
      onCall: (call) => {
        if (call.id === checkUpdate) checks.add(call.callbackID)
        if (call.id === backupCall) backups.add(call.callbackID)
        if (call.id === startUpdate) updateStarted = true
      },
      onReply: (reply, pass) => {
        // The backup's answer is held back: it runs for the whole test.
        if (backups.has(reply.callbackid)) return
        if (!checks.delete(reply.callbackid)) return pass()
        pass({ ...reply, result: { Status: 0, Error: '', Data: { currentVersion: 20261106, latest: '99990101', min: '', url: '', notes: '', notesEn: '',
          pkgUrl: 'https://downloads.example.invalid/tovrax.pkg', canSelfUpdate: true, needUpdate: true, forceUpdate: false, stale: false, loaded: true, online: true } } })
      },
    })
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Ida iPhone' }).waitFor({ timeout: 30000 })
    await page.locator('.nav-item[data-section=backups]').click()
    await page.locator('[data-test=backup-full]').click()
    await waitFor('the backup to start', () => backups.size > 0, 30000)

    await page.locator('[data-test=version]').click()
    await page.locator('[data-test=update-now]').click()
    const confirm = page.locator('[data-test=update-backup-confirm]')
    await confirm.waitFor()
    await page.keyboard.press('Escape')
    await confirm.waitFor({ state: 'detached' })
    // A second Escape puts the offered update off, as "Later" does.
    const notice = page.locator('[data-test=update-notice]')
    await notice.waitFor()
    await page.keyboard.press('Escape')
    await notice.waitFor({ state: 'detached' })
    await page.waitForTimeout(500)
    assert.equal(updateStarted, false, 'no update was started')
    assert.equal(await page.locator('[data-test=update-progress]').count(), 0)
  })
})
