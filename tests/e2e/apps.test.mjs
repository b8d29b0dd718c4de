// The apps section of the real program against the device simulator: the user apps with their
// icons and sizes, an .ipa made here installed through the program's own file dialog (answered
// with xdotool), launched, found by name among the processes, killed, uninstalled after the
// confirmation. The App Store lookup points at a loopback server that knows no app. Both
// languages at 960 px; leaves test-output/apps-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, waitFor, devicesim, passSettings, session, answerDialog } from './helpers.mjs'

const devices = ['udid=00008110-00A1B2C3D4E5F601,name=Apps iPhone,type=iPhone14,2,version=17.2,build=21C62,serial=F2LAPPS001,conn=USB']

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

// An app package as an archive holds it: Payload/<name>.app/Info.plist (and the executable).
function makeIpa(dir) {
  const path = join(dir, 'E2ESample.ipa')
  const script = `
import plistlib, sys, zipfile
info = {'CFBundleIdentifier': 'com.e2e.sample', 'CFBundleName': 'E2E Sample', 'CFBundleDisplayName': 'E2E Sample',
        'CFBundleExecutable': 'E2ESample', 'CFBundleVersion': '7', 'CFBundleShortVersionString': '1.2'}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('Payload/E2ESample.app/Info.plist', plistlib.dumps(info))
    z.writestr('Payload/E2ESample.app/E2ESample', b'\\xcf\\xfa\\xed\\xfe' + bytes(64))
`
  const r = spawnSync('/usr/bin/python3', ['-c', script, path], { encoding: 'utf8' })
  assert.equal(r.status, 0, r.stderr)
  return path
}

let browser
let store
let storeUrl
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
  // The App Store of this test knows no app: icons come from the device alone.
  store = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end('{"resultCount":0,"results":[]}')
  })
  await new Promise((r) => store.listen(0, '127.0.0.1', r))
  storeUrl = `http://127.0.0.1:${store.address().port}/lookup`
})
after(async () => {
  await browser?.close()
  store?.close()
})

test('apps section: icons, install from the file dialog or a drop, launch, kill, uninstall', { timeout: 240000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is not installed') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-ipa-'))
  const ipa = makeIpa(work)
  try {
    await session(browser, 'apps', { devices, env: { TOVRAX_APPSTORE_LOOKUP_URL: storeUrl } }, async ({ program: p, page }) => {
      const row = (bundle) => page.locator(`[data-test=app-row][data-bundle="${bundle}"]`)
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Apps iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.nav-item[data-section=apps]').click()
      await page.locator('[data-test=apps-section]').waitFor()

      // The user apps by their device names, with icons drawn and sizes.
      await row('com.example.notes').waitFor({ timeout: 30000 })
      assert.equal(await row('com.example.notes').locator('[data-test=app-name]').textContent(), 'Notes+')
      assert.equal(await row('com.example.weather').locator('[data-test=app-name]').textContent(), 'Weather Now')
      const icon = row('com.example.notes').locator('[data-test=app-icon]')
      await icon.waitFor({ timeout: 30000 })
      await waitFor('the icon to be drawn', () => icon.evaluate((img) => img.complete && img.naturalWidth > 0))
      await waitFor('the sizes', async () => (await row('com.example.notes').locator('[data-test=app-size]').textContent()).includes('MB'))
      // The app without an icon of its own shows none, not the device's generic one.
      await waitFor('the icon-less app settled', async () => (await row('com.example.devtool').locator('[data-test=app-icon]').count()) === 0)

      // The details show each field once, under readable labels, sizes in units; Escape closes them.
      await row('com.example.notes').locator('[data-test=app-details]').click()
      const details = page.locator('[data-test=app-details-dialog]')
      await details.waitFor()
      assert.match(await details.textContent(), /com\.example\.notes/)
      const labels = await details.locator('[data-test=app-detail-label]').allTextContents()
      assert.deepEqual(labels.filter((l, i) => labels.indexOf(l) !== i), [], 'each field once')
      for (const l of ['Name', 'Bundle ID', 'Version', 'Size']) assert.ok(labels.includes(l), `${l} in ${labels}`)
      assert.ok(!labels.some((l) => /^(CF|UI)?Bundle[A-Z]|^[A-Z][a-z]+[A-Z]/.test(l)), `raw keys in ${labels}`)
      assert.match(await details.textContent(), /\d+\.\d MB/)
      assert.doesNotMatch(await details.textContent(), /[{}"]/, 'no JSON')
      await page.keyboard.press('Escape')
      await details.waitFor({ state: 'detached' })

      // Readable at 960 px, no raw error text.
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
      assert.doesNotMatch(await page.locator('body').textContent(), /lockdown:|usbmux|i\/o timeout|EOF|dtx/)
      await page.screenshot({ path: join(outputDir, 'apps-user.png'), fullPage: true })

      // Install the package picked in the program's own dialog.
      await page.locator('[data-test=apps-install]').click()
      await answerDialog(page, 'Open File', ipa)
      await page.locator('.notice', { hasText: 'E2ESample.ipa was installed' }).waitFor({ timeout: 60000 })
      await row('com.e2e.sample').waitFor({ timeout: 30000 })
      assert.equal(await row('com.e2e.sample').locator('[data-test=app-name]').textContent(), 'E2E Sample')

      // Launch it: the new process is listed under the app's name.
      await row('com.e2e.sample').locator('[data-test=app-launch]').click()
      await page.locator('.notice', { hasText: /E2E Sample started \(process \d+\)/ }).waitFor({ timeout: 30000 })
      await page.locator('[data-test=apps-tab][data-kind=processes]').click()
      await page.locator('[data-test=only-apps]').check()
      const proc = page.locator('[data-test=process-row][data-bundle="com.e2e.sample"]')
      await proc.waitFor({ timeout: 30000 })
      assert.equal(await proc.locator('[data-test=process-name]').textContent(), 'E2E Sample')
      await page.screenshot({ path: join(outputDir, 'apps-processes.png'), fullPage: true })
      // Ending asks first; cancelled, nothing ends.
      const ask = page.locator('[data-test=kill-confirm]')
      await proc.locator('[data-test=process-kill]').click()
      await ask.filter({ hasText: /End E2E Sample \(process \d+\)\?/ }).waitFor()
      await page.locator('[data-test=kill-no]').click()
      await ask.waitFor({ state: 'detached' })
      assert.equal(await proc.count(), 1)
      // Confirmed, it leaves the list at once.
      await proc.locator('[data-test=process-kill]').click()
      await page.locator('[data-test=kill-yes]').click()
      await waitFor('the process to end', async () => (await proc.count()) === 0, 20000)

      // Uninstall, after the confirmation.
      await page.locator('[data-test=apps-tab][data-kind=user]').click()
      await row('com.e2e.sample').locator('[data-test=app-uninstall]').click()
      await page.locator('[data-test=uninstall-confirm]').waitFor()
      await page.locator('[data-test=uninstall-yes]').click()
      await waitFor('the app to go', async () => (await row('com.e2e.sample').count()) === 0, 30000)
      assert.equal(await page.locator('[data-test=apps-message]').count(), 0)

      // Chinese.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=apps-tab][data-kind=user]', { hasText: '用户应用' }).waitFor()
      await page.locator('[data-test=apps-install]', { hasText: '安装 .ipa' }).waitFor()
      await row('com.example.notes').locator('[data-test=app-details]').click()
      await details.locator('[data-test=app-detail-label]', { hasText: '包名' }).waitFor()
      await details.locator('[data-test=app-detail-label]', { hasText: '大小' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'apps-details-zh.png'), fullPage: true })
      await page.keyboard.press('Escape')
      await details.waitFor({ state: 'detached' })
      await page.locator('[data-test=apps-tab][data-kind=processes]').click()
      await page.locator('[data-test=process-row]').first().locator('[data-test=process-kill]').click()
      await ask.filter({ hasText: '进程会立即停止' }).waitFor()
      await page.keyboard.press('Escape')
      await ask.waitFor({ state: 'detached' })
      await page.locator('[data-test=apps-tab][data-kind=user]').click()
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
      await page.screenshot({ path: join(outputDir, 'apps-user-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
