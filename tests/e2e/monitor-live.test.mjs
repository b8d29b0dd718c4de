// The performance monitor of the real program against the device simulator: every metric and one
// process recorded for ten seconds with periodic and one-shot screenshots, the recording saved
// into a folder picked in the dialog, read back by python3's json, and dropped on the window again,
// where each chart shows as many points with the same last values as it did live. Both languages,
// at 960 px; the chosen process shows the columns the device offers. Leaves
// test-output/monitor-live.png, monitor-process.png, monitor-reopened.png (and -zh).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { closeSync, existsSync, ftruncateSync, mkdtempSync, openSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, sleep, waitFor } from './helpers.mjs'

const devices = ['udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB']
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
const python = '/usr/bin/python3'
const metrics = ['cpu', 'memory', 'disk', 'gpu', 'fps', 'caton', 'network', 'energy']
const kindOf = { cpu: 'system', memory: 'system', disk: 'system', gpu: 'gpu', fps: 'gpu', caton: 'core', network: 'network', energy: 'energy' }
// A size in the page's decimal form, a rate of one.
const size = /^\d+(\.\d)? (B|kB|MB|GB)$/
const sizeRate = /^\d+(\.\d)? (B|kB|MB|GB)\/(s|秒)$/
const countRate = /^\d+\/(s|秒)$/

// The legend's newest values and the facts beside a chart of a container, by label id.
const figuresIn = (page, container, metric) =>
  page.locator(`[data-test=${container}] [data-test=monitor-chart][data-metric=${metric}]`).evaluate((el) => ({
    lines: Object.fromEntries([...el.querySelectorAll('[data-test=monitor-line]')].map((l) => [l.dataset.line, l.querySelector('[data-test=monitor-line-value]').textContent.trim()])),
    facts: Object.fromEntries([...el.querySelectorAll('[data-test=monitor-fact]')].map((l) => [l.dataset.fact, l.querySelector('[data-test=monitor-fact-value]').textContent.trim()])),
  }))

// The eight memory amounts, the disk totals and rates and the packet counts, in the page's forms.
function checkSystemFigures(memory, disk, network, withProcess) {
  const amounts = ['mon_line_used', 'mon_line_app_memory', 'mon_line_wired', 'mon_line_compressed', 'mon_line_cached', 'mon_line_free', 'mon_line_swap']
  for (const a of amounts) assert.match(memory.lines[a], size, `${a}: ${JSON.stringify(memory)}`)
  assert.equal(memory.facts.mon_fact_physical, '4.3 GB')  // 262,144 pages of 16 KiB
  assert.equal(memory.lines.mon_line_swap, '268.4 MB')
  if (withProcess) assert.match(memory.lines.mon_line_process, size)
  assert.match(disk.facts.mon_fact_data_read, size, JSON.stringify(disk))
  assert.match(disk.facts.mon_fact_data_written, size)
  // The device's counters grow by 40,960 and 81,920 bytes a sample.
  assert.match(disk.lines.mon_line_read_rate, /^(3\d|4\d)\.\d kB\/(s|秒)$/, JSON.stringify(disk))
  assert.match(disk.lines.mon_line_write_rate, /^(7\d|8\d|9\d)\.\d kB\/(s|秒)$/)
  for (const l of ['mon_line_rx', 'mon_line_tx']) assert.match(network.lines[l], sizeRate, `${l}: ${JSON.stringify(network)}`)
  for (const l of ['mon_line_rx_packets', 'mon_line_tx_packets']) assert.match(network.lines[l], countRate, `${l}: ${JSON.stringify(network)}`)
}

// Each chart of a container: its metric, number of points and last values.
const chartsIn = (page, container) =>
  page.locator(`[data-test=${container}] [data-test=monitor-chart]`).evaluateAll((els) =>
    Object.fromEntries(els.map((e) => [e.dataset.metric, { points: Number(e.dataset.points), last: e.dataset.last, cores: e.dataset.cores }])))

const drop = (page, paths) => event(page, 'tovrax:file-drop', [40, 40, paths])
// An event as the backend sends it.
const event = (page, name, data) => page.evaluate((e) => window._tovrax.event(JSON.stringify(e)), { name, data })

// The program's page at 960 px, past the settings, on the monitor section of the sample phone.
async function openMonitor(page, program) {
  await page.setViewportSize({ width: 960, height: 800 })
  await page.goto(program.url)
  await passSettings(page)
  await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
  await page.locator('.nav-item[data-section=monitor]').click()
  await page.locator('[data-section-view=monitor]').waitFor()
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('monitor: record every metric of one process, save, read back and re-open', { timeout: 300000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is missing') }, async () => {
  const target = mkdtempSync(join(tmpdir(), 'tovrax-monitor-'))
  try {
    await session(browser, 'monitor-live', { devices }, async ({ program: p, page }) => {
      await openMonitor(page, p)

      // The process list comes from live system samples.
      const select = page.locator('[data-test=monitor-process]')
      await select.locator('option', { hasText: 'Safari' }).waitFor({ state: 'attached', timeout: 30000 })
      const pid = await select.locator('option', { hasText: 'Safari' }).getAttribute('value')
      await select.selectOption(pid)
      // The chosen process shows the columns the device samples of a process, without its pid and
      // name, under their labels and in the page's forms, filled from the live samples.
      const columns = page.locator('[data-test=monitor-process-column]')
      await columns.first().waitFor({ timeout: 30000 })
      assert.deepEqual(await columns.allTextContents(), ['CPU time (user)', 'CPU', 'Resident memory', 'Memory footprint', 'Threads'])
      const row = page.locator('[data-test=monitor-process-row] td')
      await row.first().waitFor({ timeout: 30000 })
      assert.equal(await row.nth(4).textContent(), '22')
      assert.match(await row.nth(3).textContent(), size)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the columns fit at 960 px')
      await page.screenshot({ path: join(outputDir, 'monitor-process.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await columns.nth(1).filter({ hasText: 'CPU 占用' }).waitFor()
      assert.deepEqual(await columns.allTextContents(), ['CPU 时间（用户态）', 'CPU 占用', '常驻内存', '内存占用', '线程数'])
      assert.match(await row.nth(0).textContent(), /^[\d.,]+ 秒$/)
      await page.screenshot({ path: join(outputDir, 'monitor-process-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
      for (const m of metrics) assert.ok(await page.locator(`[data-test=monitor-metric][data-metric=${m}]`).isChecked(), m)

      // An interval below 200 ms is raised, with a note.
      await page.locator('[data-test=monitor-shot-interval]').fill('50')
      await page.locator('[data-test=monitor-shot-periodic]').check()
      await page.locator('[data-test=monitor-shot-raised]').waitFor()
      assert.equal(await page.locator('[data-test=monitor-shot-interval]').inputValue(), '200')
      // A screenshot every 200 ms would fill the strip; a calmer cadence for the run.
      await page.locator('[data-test=monitor-shot-periodic]').uncheck()
      await page.locator('[data-test=monitor-shot-interval]').fill('2500')
      await page.locator('[data-test=monitor-shot-periodic]').check()

      await page.locator('[data-test=monitor-start]').click()
      await page.locator('[data-test=monitor-recording]').waitFor({ timeout: 30000 })
      await sleep(4000)
      await page.locator('[data-test=monitor-shot-once]').click()
      await sleep(6000)
      // A listener that fails is named in the page's words, its message after them; the other
      // listeners go on.
      await event(page, 'Monitor_listener_failed', [{ Service: 'core', Message: 'The connection to the device was lost' }])
      await page.locator('[data-test=monitor-failed][data-service=core]', { hasText: 'Stutter stopped: The connection to the device was lost' }).waitFor()
      await page.locator('[data-test=monitor-recording]').waitFor()
      const live = page.locator('[data-test=monitor-live-charts]')
      await waitFor('every chart to have points', async () => {
        const c = await chartsIn(page, 'monitor-live-charts')
        return metrics.every((m) => c[m]?.points > 4)
      }, 20000)
      checkSystemFigures(await figuresIn(page, 'monitor-live-charts', 'memory'), await figuresIn(page, 'monitor-live-charts', 'disk'),
        await figuresIn(page, 'monitor-live-charts', 'network'), true)
      assert.ok((await page.locator('[data-test=monitor-strip] img').count()) >= 3)
      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      await page.screenshot({ path: join(outputDir, 'monitor-live.png'), fullPage: true })
      await live.screenshot({ path: join(outputDir, 'monitor-live-charts.png') })
      // The stutter chart draws its counts on an axis of their own; the energy chart names what its
      // numbers are.
      const unit = (m) => live.locator(`[data-test=monitor-chart][data-metric=${m}] [data-test=monitor-unit]`)
      assert.equal(await unit('caton').textContent(), 'stutter in % (left axis) · janks as counts (right axis)')
      assert.equal(await unit('energy').textContent(), 'energy impact score (relative, no physical unit)')
      assert.equal(await live.locator('[data-test=monitor-chart][data-metric=caton] .u-axis').count(), 3)
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=monitor-stop]', { hasText: '停止' }).waitFor()
      assert.equal(await unit('caton').textContent(), '卡顿率，单位 %（左轴） · 卡顿次数（右轴）')
      assert.equal(await unit('energy').textContent(), '能耗影响分值（相对值，无物理单位）')
      await page.screenshot({ path: join(outputDir, 'monitor-live-zh.png'), fullPage: true })
      await live.screenshot({ path: join(outputDir, 'monitor-live-charts-zh.png') })
      await page.locator('.titlebar [data-lang=en-US]').click()

      await page.locator('[data-test=monitor-stop]').click()
      await page.locator('[data-test=monitor-export]').waitFor({ timeout: 30000 })
      const liveCharts = await chartsIn(page, 'monitor-live-charts')
      // The process row stops with the recording, though the process list follows the device again.
      const lastRow = await row.allTextContents()
      await page.locator('[data-test=monitor-process-frozen]').waitFor()
      await sleep(3500)
      assert.deepEqual(await row.allTextContents(), lastRow)
      const liveShots = await page.locator('[data-test=monitor-strip] img').count()

      // From 500 MiB the page asks first, with the size and the screenshots (a sparse file makes
      // the recording that large for a moment).
      const padding = join(await page.locator('[data-test=monitor-live]').getAttribute('data-session'), 'padding.bin')
      const fd = openSync(padding, 'w')
      ftruncateSync(fd, 600 * 1024 ** 2)
      closeSync(fd)
      await page.locator('[data-test=monitor-export]').click()
      const confirm = page.locator('[data-test=monitor-export-confirm]')
      await confirm.waitFor()
      // (600 MiB in the page's decimal units.)
      assert.match(await confirm.textContent(), new RegExp(`This recording is 629\\.\\d MB with ${liveShots} screenshots`))
      await page.locator('[data-test=monitor-export-no]').click()
      await confirm.waitFor({ state: 'detached' })
      rmSync(padding)

      // Saved through the folder dialog: the session folder with the record and its screenshots.
      await page.locator('[data-test=monitor-export]').click()
      await answerDialog(page, 'Select Folder', target + '/')
      await page.locator('.notice', { hasText: 'Recording saved' }).first().waitFor({ timeout: 30000 })
      const [folder] = readdirSync(target)
      const saved = join(target, folder)
      assert.ok(statSync(saved).isDirectory())
      const record = readdirSync(saved).find((n) => /^monitor-\d+\.json$/.test(n))
      assert.ok(record, readdirSync(saved).join(','))
      assert.equal(readdirSync(saved).filter((n) => n.endsWith('.png')).length, liveShots)

      const py = spawnSync(python, ['-c', 'import json,sys; d=json.load(open(sys.argv[1])); print(json.dumps({k: len(d.get(k) or []) for k in ["system","gpu","network","energy","core"]} | {"shown": d.get("shownItems"), "cpus": d.get("cpuCount")}))', join(saved, record)], { encoding: 'utf8' })
      assert.equal(py.status, 0, py.stderr)
      const counts = JSON.parse(py.stdout)
      for (const m of metrics) assert.equal(counts[kindOf[m]], liveCharts[m].points, `${m}: ${JSON.stringify(counts)}`)
      assert.deepEqual(counts.shown, metrics)
      assert.equal(counts.cpus, 6)
      assert.equal(liveCharts.cpu.cores, '6')  // the per-core loads live, the header's count re-opened

      // Dropped back: the same charts from the kind arrays, the process picked again.
      await drop(page, [join(saved, record)])
      const reopened = page.locator('[data-test=monitor-reopened-charts]')
      await reopened.waitFor({ timeout: 60000 })
      const pick = page.locator('[data-test=monitor-reopened-process]')
      await pick.locator(`option[value="${pid}"]`).waitFor({ state: 'attached' })
      await pick.selectOption(pid)
      await page.locator('[data-test=monitor-reopened-loading]').waitFor({ state: 'detached', timeout: 30000 })
      await waitFor('the picked process in the charts', async () => {
        const c = await chartsIn(page, 'monitor-reopened-charts')
        return c.cpu?.last === liveCharts.cpu.last
      }, 20000)
      const again = await chartsIn(page, 'monitor-reopened-charts')
      assert.deepEqual(Object.keys(again).sort(), [...metrics].sort())
      for (const m of metrics) assert.deepEqual(again[m], liveCharts[m], m)
      checkSystemFigures(await figuresIn(page, 'monitor-reopened-charts', 'memory'), await figuresIn(page, 'monitor-reopened-charts', 'disk'),
        await figuresIn(page, 'monitor-reopened-charts', 'network'), true)
      await page.locator('[data-test=monitor-reopened-strip] img').nth(liveShots - 1).waitFor()
      assert.ok(await page.locator('[data-test=monitor-reopened-strip] img').evaluateAll((els) => els.every((e) => e.complete && e.naturalWidth > 0)))

      assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
      await page.locator('[data-test=monitor-dropped]').evaluate((el) => el.scrollIntoView({ block: 'start' }))
      await page.screenshot({ path: join(outputDir, 'monitor-reopened.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=monitor-dropped] h3', { hasText: '记录已打开' }).waitFor()
      await page.locator('[data-test=monitor-chart][data-metric=caton] h4', { hasText: '卡顿' }).first().waitFor()
      await page.screenshot({ path: join(outputDir, 'monitor-reopened-zh.png'), fullPage: true })
      assert.doesNotMatch(await page.locator('body').textContent(), /monitor_|Error:|dtx|status code|undefined|NaN/)

      // The size limit ends a session and says so; the recording can still be saved.
      await page.locator('.titlebar [data-lang=en-US]').click()
      await page.locator('[data-test=monitor-start]').click()
      await page.locator('[data-test=monitor-recording]').waitFor({ timeout: 30000 })
      assert.equal(await page.locator('[data-test=monitor-failed]').count(), 0)
      await sleep(1500)
      await event(page, 'Monitor_size_limit', [null])
      await page.locator('[data-test=monitor-size-limit]', { hasText: 'reached its size limit' }).waitFor()
      await page.locator('[data-test=monitor-export]').waitFor({ timeout: 30000 })
    })
  } finally {
    rmSync(target, { recursive: true, force: true })
  }
})

// A session whose record file cannot be written keeps its samples: the page says so in its own
// words (in the language shown after a switch) with a way to try again, a start asks before
// discarding them, and once the folder can be
// written again "Save again" writes the record file with every sample. Both languages, at 960 px.
// Leaves test-output/monitor-unsaved.png (and -zh).
test('monitor: a recording that could not be saved is kept and saved again', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'monitor-unsaved', { devices }, async ({ program: p, page }) => {
    await openMonitor(page, p)
    await page.locator('[data-test=monitor-start]').click()
    await page.locator('[data-test=monitor-recording]').waitFor({ timeout: 30000 })
    await waitFor('a few system samples', async () => (await chartsIn(page, 'monitor-live-charts')).cpu?.points > 2, 30000)

    // The session folder gives way to a file, as a folder gone or not writable would.
    const folder = await page.locator('[data-test=monitor-live]').getAttribute('data-session')
    rmSync(folder, { recursive: true, force: true })
    writeFileSync(folder, 'not a folder')
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=monitor-stop]', { hasText: '停止' }).click()
    await page.locator('[data-test=monitor-export-failed]', { hasText: '已记录的数据没有丢失' }).waitFor({ timeout: 30000 })
    await page.locator('[data-test=monitor-save-again]', { hasText: '重新保存' }).waitFor()
    assert.equal(await page.locator('[data-test=monitor-export]').count(), 0)
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
    await page.screenshot({ path: join(outputDir, 'monitor-unsaved-zh.png'), fullPage: true })
    const shown = (await chartsIn(page, 'monitor-live-charts')).cpu.points

    // A start would discard the samples: it asks first.
    await page.locator('.titlebar [data-lang=en-US]').click()
    // The reason it was not saved follows the switch.
    await page.locator('[data-test=monitor-export-failed]', { hasText: 'The recording could not be saved.' }).filter({ hasText: 'nothing recorded is lost' }).waitFor()
    await page.locator('[data-test=monitor-start]').click()
    await page.locator('[data-test=monitor-start-failed]', { hasText: 'has not been saved yet' }).waitFor()
    await page.locator('[data-test=monitor-save-again]', { hasText: 'Save again' }).waitFor()
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'fits at 960 px')
    await page.screenshot({ path: join(outputDir, 'monitor-unsaved.png'), fullPage: true })
    assert.doesNotMatch(await page.locator('body').textContent(), /monitor_record|Error:|EEXIST|not a directory|undefined/)

    // The charts of the kept recording are still shown.
    assert.equal((await chartsIn(page, 'monitor-live-charts')).cpu.points, shown)
    rmSync(folder)
    await page.locator('[data-test=monitor-save-again]').click()
    await page.locator('[data-test=monitor-export]').waitFor({ timeout: 30000 })
    assert.equal(await page.locator('[data-test=monitor-save-again]').count(), 0)
    assert.equal(await page.locator('[data-test=monitor-export-failed]').count(), 0)
    const record = readdirSync(folder).find((n) => /^monitor-\d+\.json$/.test(n))
    assert.ok(record, readdirSync(folder).join(','))
    const py = spawnSync(python, ['-c', 'import json,sys; print(len(json.load(open(sys.argv[1]))["system"]))', join(folder, record)], { encoding: 'utf8' })
    assert.equal(py.status, 0, py.stderr)
    assert.equal(Number(py.stdout), shown)
  })
})
