// Re-opening a recording by dropping it on the real program's page: a file of 60,001 system records
// shows the simplified-view notice with its sums, and a sparse file one byte above 4 GiB shows the
// too-large message instead of an error text, and a file dialog that fails leaves the recording
// shown open; and by the file dialog: a recording of one process shows every memory, disk and
// network figure, and its device-wide energy chart names the process it holds energy for. Both
// languages, at 960 px. Leaves test-output/monitor-drop.png, monitor-open.png (and -zh).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { closeSync, existsSync, ftruncateSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session, answerDialog, waitFor } from './helpers.mjs'
import { writeProcessRecording } from './recordings.mjs'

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
    // The program's file dialog fails, with a text of this test's own.
    const dialogId = methodId('DesktopService.OpenFileDialog')
    const dialogFailure = 'The desktop portal did not answer (test)'
    await routeCalls(page, { onCall: (call) => (call.id === dialogId ? { Status: 1, Data: dialogFailure, Error: 'portal: timeout' } : undefined) })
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
    // A dialog that fails says why; the recording shown stays, its charts too.
    await page.locator('[data-test=monitor-open-file]').click()
    await page.locator('[data-test=monitor-dialog-failed]', { hasText: '无法打开文件选择窗口。' }).filter({ hasText: dialogFailure }).waitFor()
    // Its alert lies below the last button of a long page, and is brought into view.
    await waitFor('the dialog failure to be in view', () => page.locator('[data-test=monitor-dialog-failed]').evaluate((el) => {
      const r = el.getBoundingClientRect()
      return r.top >= 0 && r.bottom <= window.innerHeight
    }), 5000)
    assert.match(await page.locator('[data-test=monitor-dropped]').textContent(), /monitor-1700000000\.json/)
    await notice.waitFor()
    await page.screenshot({ path: join(outputDir, 'monitor-drop-zh.png'), fullPage: true })

    await drop(page, [huge])
    const failed = page.locator('[data-test=monitor-drop-failed]')
    await failed.waitFor({ timeout: 30000 })
    assert.equal(await page.locator('[data-test=monitor-dialog-failed]').count(), 0)
    assert.equal(await failed.getAttribute('data-id'), 'monitor_file_too_large')
    await failed.filter({ hasText: '该记录文件异常过大，超出了可安全打开的上限。' }).waitFor()
    assert.equal(await notice.count(), 0)
    await page.locator('.titlebar [data-lang=en-US]').click()
    await failed.filter({ hasText: 'This record is abnormally large and exceeds the safe limit for opening.' }).waitFor()
    assert.doesNotMatch(await page.locator('body').textContent(), /record file too large|4294967297|monitor_file_too_large/)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
  })
})

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

test('monitor drop: a recording opens from the file dialog with every figure, and no zero line for what it does not hold', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is missing') }, async () => {
  const file = join(files, 'monitor-1700000004.json')
  writeProcessRecording(file)
  await session(browser, 'monitor-open', { devices }, async ({ program: p, page }) => {
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('.nav-item[data-section=monitor]').click()
    await page.locator('[data-test=monitor-open-file]', { hasText: 'Open a recording…' }).click()
    await answerDialog(page, 'Open File', file)
    const charts = page.locator('[data-test=monitor-reopened-charts]')
    await charts.waitFor({ timeout: 60000 })
    const chart = (m) => charts.locator(`[data-test=monitor-chart][data-metric=${m}]`)
    const value = (m, line) => chart(m).locator(`[data-test=monitor-line][data-line=${line}] [data-test=monitor-line-value]`).textContent()
    const fact = (m, f) => chart(m).locator(`[data-test=monitor-fact][data-fact=${f}] [data-test=monitor-fact-value]`).textContent()

    // The whole device: the energy chart draws no zeros and names the process it holds energy for.
    const elsewhere = chart('energy').locator('[data-test=monitor-chart-elsewhere]')
    await elsewhere.filter({ hasText: 'The device reports energy per process: this recording holds it for Safari · com.apple.mobilesafari (321). Choose the process above.' }).waitFor()
    assert.equal(await chart('energy').locator('[data-test=monitor-chart-no-data]').count(), 0)
    assert.equal(await chart('energy').getAttribute('data-last'), '[null]')
    assert.equal(await chart('energy').locator('canvas').count(), 0)
    const memory = { mon_line_used: '4.1 GB', mon_line_app_memory: '2.5 GB', mon_line_wired: '900.0 MB', mon_line_compressed: '300.0 MB',
      mon_line_cached: '500.0 MB', mon_line_free: '1.2 GB', mon_line_swap: '0 B' }
    for (const [line, text] of Object.entries(memory)) assert.equal(await value('memory', line), text, line)
    assert.equal(await fact('memory', 'mon_fact_physical'), '6.0 GB')
    assert.equal(await fact('disk', 'mon_fact_data_read'), '52.0 GB')
    assert.equal(await fact('disk', 'mon_fact_data_written'), '31.0 GB')
    assert.equal(await value('disk', 'mon_line_read_rate'), '40.0 kB/s')
    assert.equal(await value('disk', 'mon_line_write_rate'), '80.0 kB/s')
    assert.equal(await value('network', 'mon_line_rx'), '12.0 kB/s')
    assert.equal(await value('network', 'mon_line_rx_packets'), '12/s')
    assert.equal(await value('network', 'mon_line_tx_packets'), '4/s')
    assert.equal(await chart('network').getAttribute('data-points'), '5')
    assert.equal(await chart('network').getAttribute('data-last'), '[12000,3000,12,4]')
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await charts.screenshot({ path: join(outputDir, 'monitor-open.png') })
    await chart('energy').scrollIntoViewIfNeeded()
    await page.screenshot({ path: join(outputDir, 'monitor-open-network.png') })

    // The process it was recorded for: its energy, in both languages.
    const pick = page.locator('[data-test=monitor-reopened-process]')
    await pick.locator('option[value="321"]', { hasText: 'Safari · com.apple.mobilesafari' }).waitFor({ state: 'attached' })
    await pick.selectOption('321')
    await page.locator('[data-test=monitor-reopened-loading]').waitFor({ state: 'detached', timeout: 30000 })
    await waitFor('the energy of the process', async () => (await chart('energy').getAttribute('data-last')) === '[11.5]', 20000)
    assert.equal(await chart('energy').locator('[data-test=monitor-chart-no-data]').count(), 0)
    assert.equal(await elsewhere.count(), 0)
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await chart('disk').locator('[data-test=monitor-line]', { hasText: '数据读取速率' }).waitFor()
    assert.equal(await value('disk', 'mon_line_read_rate'), '40.0 kB/秒')
    assert.equal(await chart('memory').locator('[data-test=monitor-fact]').textContent().then((t) => t.trim()), '物理内存 6.0 GB')
    await charts.screenshot({ path: join(outputDir, 'monitor-open-zh.png') })
    await chart('energy').scrollIntoViewIfNeeded()
    await page.screenshot({ path: join(outputDir, 'monitor-open-network-zh.png') })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await pick.selectOption('-1')
    await elsewhere.waitFor({ timeout: 30000 })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await elsewhere.filter({ hasText: '设备按进程报告能耗：此记录包含 Safari · com.apple.mobilesafari (321) 的能耗。请在上方选择该进程。' }).waitFor()
    assert.doesNotMatch(await page.locator('body').textContent(), /mon_|undefined|NaN/)

    // The same door in Chinese opens the file again, with no process picked.
    await pick.selectOption('321')
    await waitFor('the energy of the process', async () => (await chart('energy').getAttribute('data-last')) === '[11.5]', 20000)
    await page.locator('[data-test=monitor-open-file]', { hasText: '打开记录…' }).click()
    await answerDialog(page, '打开文件', file)
    await waitFor('the energy chart of the whole device', async () => (await chart('energy').getAttribute('data-last')) === '[null]', 60000)
    await elsewhere.filter({ hasText: '此记录包含 Safari' }).waitFor()
    assert.equal(await pick.inputValue(), '-1')
    assert.equal(await value('memory', 'mon_line_used'), '4.1 GB')
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
  })
})
