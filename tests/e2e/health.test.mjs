// The Health view of backup data in the real program against the device simulator and the sample
// phone's record: the type summary, the steps chart, a sleep night, the ECG traces, both languages
// at 960 px, and the day workbook exported through the save dialog and read back with openpyxl.
// Leaves test-output/health.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth } from './helpers.mjs'

const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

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
      execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
      await page.locator('.titlebar [data-lang=en-US]').click()

      await page.locator('.nav-item[data-section=backupdata]').click()
      const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
      await record.waitFor({ timeout: 20000 })
      await record.locator('button.record').click()
      await page.locator('[data-test=backupdata-view-item][data-view=health]').click()
      await page.locator('[data-test=health-view]').waitFor()

      // The summary in display order, the sources row last.
      const types = page.locator('[data-test=health-type]')
      await types.first().waitFor({ timeout: 20000 })
      assert.deepEqual(await types.evaluateAll((els) => els.map((e) => e.dataset.table)),
        ['stepCount', 'heartRate', 'sleepAnalysis', 'ecgSample', 'sources'])
      await types.first().locator('.hl-type', { hasText: 'steps' }).waitFor()

      // Steps: bars of the week.
      await types.nth(0).locator('.hl-type').click()
      const chart = page.locator('[data-test=health-chart][data-mode=sum]')
      await chart.locator('.uplot canvas').waitFor({ timeout: 20000 })
      // Heart rate: a line with its band.
      await types.nth(1).locator('.hl-type').click()
      await page.locator('[data-test=health-chart][data-mode=avg] .uplot canvas').waitFor({ timeout: 20000 })
      // Sleep: stacked stages per night, and one night's samples.
      await types.nth(2).locator('.hl-type').click()
      const sleep = page.locator('[data-test=health-chart][data-mode=duration]')
      await sleep.locator('.uplot').waitFor({ timeout: 20000 })
      for (const stage of ['Deep', 'Core', 'REM', 'Awake']) await sleep.locator('.u-legend', { hasText: stage }).waitFor()
      await page.locator('[data-test=health-range][data-range=day]').click()
      await page.locator('[data-test=health-chart][data-mode=duration][data-range=day] .uplot canvas').waitFor({ timeout: 20000 })

      // The two recordings, each drawn from its thinned trace.
      const traces = page.locator('[data-test=health-ecg-trace]')
      assert.equal(await traces.count(), 2)
      assert.deepEqual(await traces.evaluateAll((els) => els.map((e) => e.dataset.points)), ['1200', '1200'])
      await page.locator('[data-test=health-ecg]', { hasText: 'Sinus rhythm' }).waitFor()
      assert.equal(await page.locator('.hl [role=alert]').count(), 0)
      assert.ok(await fitsWidth(page))
      await page.screenshot({ path: join(outputDir, 'health.png'), fullPage: true })

      // Chinese: the same view in the other language.
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('.hl h3', { hasText: '数据类型' }).waitFor()
      await page.locator('[data-test=health-type][data-table=stepCount] .hl-type', { hasText: '步' }).waitFor({ timeout: 20000 })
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
