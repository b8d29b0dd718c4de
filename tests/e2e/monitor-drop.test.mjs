// Re-opening a recording by dropping it on the real program's page: a file of 60,001 system records
// shows the simplified-view notice with its sums, and a sparse file one byte above 4 GiB shows the
// too-large message instead of an error text. Both languages, at 960 px. Leaves
// test-output/monitor-drop.png (and -zh).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { closeSync, existsSync, ftruncateSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session } from './helpers.mjs'

const devices = ['udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB']

// A record file as the monitor writes it: the header, then one array per kind.
function writeRecording(path, systemRecords) {
  const fd = openSync(path, 'w')
  writeSync(fd, '{"cpuCount":6\n,"system":[')
  let chunk = ''
  for (let i = 0; i < systemRecords; i++) {
    chunk += (i ? ',' : '') + `{"timestamp":${1700000000 + i},"sysCPUInfo":{"timeStamp":${1700000000 + i},"totalLoad":12.5},"processes":[]}`
    if (chunk.length > 1 << 20) {
      writeSync(fd, chunk)
      chunk = ''
    }
  }
  writeSync(fd, chunk + '],"gpu":[{"fps":60}]}')
  closeSync(fd)
}

// Drops files the way the window reports them to the page.
const drop = (page, paths) =>
  page.evaluate((p) => window._tovrax.event(JSON.stringify({ name: 'tovrax:file-drop', data: [40, 40, p] })), paths)

let browser
let files
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
  files = mkdtempSync(join(tmpdir(), 'tovrax-drop-'))
})
after(async () => {
  await browser?.close()
  if (files) rmSync(files, { recursive: true, force: true })
})

test('monitor drop: a long recording opens simplified, an oversized one is refused in words', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  const big = join(files, 'monitor-1700000000.json')
  writeRecording(big, 60001)
  const huge = join(files, 'monitor-huge.json')
  const fd = openSync(huge, 'w')
  writeSync(fd, '{}')
  ftruncateSync(fd, 4 * 1024 ** 3 + 1)  // sparse: takes no room on disk
  closeSync(fd)

  await session(browser, 'monitor-drop', { devices }, async ({ program: p, page }) => {
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)

    await drop(page, [big])
    await page.locator('[data-section-view=monitor]').waitFor()
    const notice = page.locator('[data-test=monitor-sampled]')
    await notice.waitFor({ timeout: 60000 })
    assert.equal((await notice.textContent()).trim(), 'Large recording — simplified view (60001 of 60002 data points)')
    const points = (kind) => page.locator(`[data-test=monitor-kind][data-kind=${kind}] td`).nth(1).textContent()
    assert.equal(await points('system'), '60000 of 60001')
    assert.equal(await points('gpu'), '1')
    assert.match(await page.locator('[data-test=monitor-dropped]').textContent(), /monitor-1700000000\.json/)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await page.screenshot({ path: join(outputDir, 'monitor-drop.png'), fullPage: true })

    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await notice.filter({ hasText: '记录较大，已简化显示（显示 60002 个数据点中的 60001 个）' }).waitFor()
    await page.locator('[data-test=monitor-dropped] h3', { hasText: '记录已打开' }).waitFor()
    await page.screenshot({ path: join(outputDir, 'monitor-drop-zh.png'), fullPage: true })

    await drop(page, [huge])
    const failed = page.locator('[data-test=monitor-drop-failed]')
    await failed.waitFor({ timeout: 30000 })
    assert.equal(await failed.getAttribute('data-id'), 'monitor_file_too_large')
    await failed.filter({ hasText: '该记录文件异常过大，超出了可安全打开的上限。' }).waitFor()
    assert.equal(await notice.count(), 0)
    await page.locator('.titlebar [data-lang=en-US]').click()
    await failed.filter({ hasText: 'This record is abnormally large and exceeds the safe limit for opening.' }).waitFor()
    assert.doesNotMatch(await page.locator('body').textContent(), /record file too large|4294967297|monitor_file_too_large/)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
  })
})
