// The Health view of backup data in the real program against the device simulator and the sample
// phone's record (with weights, stand hours and workouts added to its samples): the types under
// their groups in the page's order, the steps chart stepped back a week, the weights stepped back a
// month with the samples of each period, a sleep night, workouts in minutes, the ECG traces, both
// languages at 960 px, and the day workbook exported through the save dialog and read back with
// openpyxl. Leaves test-output/health.png and health-zh.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth, waitFor } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

// More types in the tree's samples database (times in seconds since 2001, 786240000 being Monday
// 2025-12-01 00:00 UTC): a weight every Monday at 07:00 from 3 November to 29 December, stand
// hours on 31 December and two workouts.
function addSamples(tree) {
  execFileSync('/usr/bin/python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
t0 = 786240000
for k in range(-4, 5):
    i, t = 400000 + k + 4, t0 + k * 7 * 86400 + 7 * 3600
    db.execute("INSERT INTO samples VALUES (?, ?, ?, 3)", (i, t, t))
    db.execute("INSERT INTO quantity_samples VALUES (?, ?, ?, 0)", (i, 72.0 - 0.2 * k, 72.0 - 0.2 * k))
for h in range(9, 17):
    i, t = 410000 + h, t0 + 30 * 86400 + h * 3600
    db.execute("INSERT INTO samples VALUES (?, ?, ?, 70)", (i, t, t + 3600))
    db.execute("INSERT INTO category_samples VALUES (?, 0)", (i,))
for i, day, hour, minutes in ((420001, 27, 18, 45), (420002, 29, 7, 30)):
    t = t0 + day * 86400 + hour * 3600
    db.execute("INSERT INTO samples VALUES (?, ?, ?, 79)", (i, t, t + minutes * 60))
db.commit()
`, join(tree, 'var', 'mobile', 'Library', 'Health', 'healthdb_secure.sqlite')])
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('health view: summary, charts, sleep night, ECG traces and the day workbook', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the save dialog') }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-health-'))
  try {
    await session(browser, 'health', { devices, env: { TZ: 'UTC' } }, async ({ program: p, page }) => {
      await page.setViewportSize({ width: 960, height: 1000 })
      await page.goto(p.url)
      const dataDir = await dataFolder(page)
      const tree = execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid], { encoding: 'utf8' }).trim().split('\n')[1]
      addSamples(tree)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.titlebar [data-lang=en-US]').click()

      await page.locator('.nav-item[data-section=backupdata]').click()
      const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
      await record.waitFor({ timeout: 20000 })
      await record.locator('button.record').click()
      await page.locator('[data-test=backupdata-view-item][data-view=health]').click()
      await page.locator('[data-test=health-view]').waitFor()

      // The types under their groups, in the page's order (the reader lists weights before the
      // ECG and workouts last); the sources row last.
      const types = page.locator('[data-test=health-type]')
      const groups = page.locator('[data-test=health-group]')
      const order = ['stepCount', 'appleStandHour', 'workout', 'heartRate', 'ecgSample', 'sleepAnalysis', 'bodyMass', 'sources']
      const listed = async () => ({
        tables: await types.evaluateAll((els) => els.map((e) => e.dataset.table)),
        names: await types.locator('.hl-name').allTextContents(),
        groups: await groups.allTextContents(),
      })
      await types.first().waitFor({ timeout: 20000 })
      const en = await listed()
      assert.deepEqual(en.tables, order)
      assert.deepEqual(en.names.slice(0, 7).map((n) => n.trim()), ['Steps', 'Stand Hours', 'Workouts', 'Heart Rate', 'ECG', 'Sleep', 'Weight'])
      assert.deepEqual(en.groups.map((g) => g.trim()), ['Activity', 'Heart', 'Sleep', 'Body measurements'])
      await types.first().locator('[data-test=health-type-summary]', { hasText: /^\d[\d,]* records · Latest month: 47,280 steps$/ }).waitFor()
      // A workout's value is no amount: its row gives the records only.
      assert.equal((await page.locator('[data-test=health-type][data-table=workout] [data-test=health-type-summary]').textContent()).trim(), '2 records')

      // Steps: the week of the newest day, then the week before, each with its own samples (per
      // day 13 of the preferred watch and the phone's lone one at 21:00).
      const period = page.locator('[data-test=health-period]')
      const shown = async () => period.evaluate((el) => [el.dataset.from, el.dataset.to, Number(el.dataset.samples)])
      const showsPeriod = (from, to, n) => waitFor(`the period ${from} – ${to} with ${n} samples`, async () => {
        const [f, t, c] = await shown()
        return f === from && t === to && c === n
      })
      await types.nth(0).locator('.hl-type').click()
      const chart = page.locator('[data-test=health-chart][data-mode=sum]')
      await chart.locator('.uplot canvas').waitFor({ timeout: 20000 })
      await page.locator('.hl-chart h3', { hasText: 'Steps' }).waitFor()
      await showsPeriod('2025-12-29', '2026-01-04', 3 * 14)
      assert.ok(await page.locator('[data-test=health-newer]').isDisabled())
      await page.locator('[data-test=health-older]').click()
      await showsPeriod('2025-12-22', '2025-12-28', 7 * 14)
      await period.filter({ hasText: '2025-12-22 – 2025-12-28 · 98 samples' }).waitFor()
      await chart.locator('.uplot canvas').waitFor()
      // The whole month of that week; nothing is older.
      await page.locator('[data-test=health-range][data-range=month]').click()
      await showsPeriod('2025-12-01', '2025-12-31', 12 * 14)
      assert.ok(await page.locator('[data-test=health-older]').isDisabled())
      // The axis spans the period named above the chart, not only its days with values: the month
      // and the year of the same twelve days differ.
      const axisSpans = (from, days) => waitFor(`the axis from ${from} over ${days} days`, async () =>
        (await chart.getAttribute('data-axis-from')) === from && Number(await chart.getAttribute('data-axis-days')) === days)
      await axisSpans('2025-12-01', 31)
      await page.locator('[data-test=health-range][data-range=year]').click()
      await showsPeriod('2025-01-01', '2025-12-31', 12 * 14)
      await axisSpans('2025-01-01', 365)
      await page.locator('[data-test=health-range][data-range=month]').click()
      await showsPeriod('2025-12-01', '2025-12-31', 12 * 14)

      // Weights: December, then November stepped back to, with its four Mondays.
      await page.locator('[data-test=health-type][data-table=bodyMass] .hl-type').click()
      await page.locator('.hl-chart h3', { hasText: 'Weight' }).waitFor()
      await showsPeriod('2025-12-01', '2025-12-31', 5)
      await page.locator('[data-test=health-older]').click()
      await showsPeriod('2025-11-01', '2025-11-30', 4)
      await page.locator('[data-test=health-chart][data-mode=avg] .uplot canvas').waitFor({ timeout: 20000 })
      await page.locator('[data-test=health-newer]').click()
      await showsPeriod('2025-12-01', '2025-12-31', 5)

      // Heart rate: a line with its band, over the week.
      await page.locator('[data-test=health-range][data-range=week]').click()
      await types.nth(3).locator('.hl-type').click()
      await page.locator('[data-test=health-chart][data-mode=avg] .uplot canvas').waitFor({ timeout: 20000 })
      await page.locator('.hl-chart h3', { hasText: 'Heart Rate' }).waitFor()
      // Workouts: minutes per day.
      await page.locator('[data-test=health-type][data-table=workout] .hl-type').click()
      await page.locator('.hl-chart h3', { hasText: 'Workouts' }).waitFor()
      await page.locator('[data-test=health-chart] .u-legend', { hasText: 'Minutes' }).waitFor({ timeout: 20000 })
      await page.locator('[data-test=health-older]').click()
      await showsPeriod('2025-12-22', '2025-12-28', 1)
      // Sleep: stacked stages per night, and one night's samples, from the evening before.
      await page.locator('[data-test=health-type][data-table=sleepAnalysis] .hl-type').click()
      const sleep = page.locator('[data-test=health-chart][data-mode=duration]')
      await sleep.locator('.uplot').waitFor({ timeout: 20000 })
      for (const stage of ['Deep', 'Core', 'REM', 'Awake']) await sleep.locator('.u-legend', { hasText: stage }).waitFor()
      await showsPeriod('2025-12-29', '2026-01-04', 3 * 4 + 1)
      await page.locator('[data-test=health-range][data-range=day]').click()
      await page.locator('[data-test=health-chart][data-mode=duration][data-range=day] .uplot canvas').waitFor({ timeout: 20000 })
      await showsPeriod('2025-12-31', '2025-12-31', 4)
      await page.locator('[data-test=health-older]').click()
      // The night ending on 30 December and the nap of that afternoon.
      await showsPeriod('2025-12-30', '2025-12-30', 5)

      // The two recordings, each drawn from its thinned trace.
      const traces = page.locator('[data-test=health-ecg-trace]')
      assert.equal(await traces.count(), 2)
      assert.deepEqual(await traces.evaluateAll((els) => els.map((e) => e.dataset.points)), ['1200', '1200'])
      await page.locator('[data-test=health-ecg]', { hasText: 'Sinus rhythm' }).waitFor()
      assert.equal(await page.locator('.hl [role=alert]').count(), 0)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'health.png'), fullPage: true })

      // Chinese: the same view in the other language, the summary with the full-width colon.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('.hl h3', { hasText: '数据类型' }).waitFor()
      await page.locator('[data-test=health-type][data-table=stepCount] [data-test=health-type-summary]',
        { hasText: /^\d[\d,]* 条记录 · 最近一个月：47,280 步$/ }).waitFor({ timeout: 20000 })
      const zh = await listed()
      assert.deepEqual(zh.tables, order)
      assert.deepEqual(zh.names.slice(0, 7).map((n) => n.trim()), ['步数', '站立小时数', '体能训练', '心率', '心电图', '睡眠', '体重'])
      assert.deepEqual(zh.groups.map((g) => g.trim()), ['活动', '心脏', '睡眠', '身体测量'])
      await types.nth(0).locator('.hl-type').click()
      await page.locator('[data-test=health-range][data-range=week]', { hasText: '周' }).click()
      await showsPeriod('2025-12-29', '2026-01-04', 3 * 14)
      await page.locator('[data-test=health-older]', { hasText: '更早' }).click()
      await showsPeriod('2025-12-22', '2025-12-28', 7 * 14)
      await period.filter({ hasText: '2025-12-22 – 2025-12-28 · 98 个样本' }).waitFor()
      await page.locator('[data-test=health-range][data-range=month]', { hasText: '月' }).click()
      await showsPeriod('2025-12-01', '2025-12-31', 12 * 14)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'health-zh.png'), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await types.first().waitFor({ timeout: 20000 })

      // The workbook of steps and heart rate through the save dialog.
      await page.locator('[data-test=health-type][data-table=stepCount] [data-test=health-type-check]').check()
      await page.locator('[data-test=health-type][data-table=heartRate] [data-test=health-type-check]').check()
      const target = join(work, 'health.xlsx')
      await page.locator('[data-test=health-export]').click()
      await answerDialog(page, 'Export Excel', target)
      await page.locator('[data-test=health-export-note]', { hasText: 'Saved to' }).waitFor({ timeout: 20000 })
      const read = execFileSync('/usr/bin/python3', ['-c', `
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}))
`, target], { encoding: 'utf8' })
      const sheets = JSON.parse(read)
      assert.deepEqual(Object.keys(sheets), ['Daily Details', 'Weekly Summary', 'Monthly Summary'])
      const days = sheets['Daily Details']
      assert.equal(days[0].length, 9)
      const stepDays = days.filter((r) => r[1] === 'stepCount')
      assert.equal(stepDays.length, 12)
      assert.deepEqual(stepDays[0].slice(2, 4), ['2025-12-20', '3940'])
      assert.ok(sheets['Monthly Summary'].some((r) => r[1] === 'stepCount' && r[2] === '2025-12'))
    })
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
})
