// The real program under a decimal-comma locale (de_DE.UTF-8, which scripts/setup.sh generates)
// against the device simulator, next to the same run under C.UTF-8: the Location section moves the
// device to 39.9042, 116.4074, a dropped monitor recording and a power-log day read the same
// figures in both. Leaves test-output/locale-location-de.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session } from './helpers.mjs'

const udid = '00008110-000A1B2C3D4E5F60'
const devices = [`udid=${udid},name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`]
const comma = 'de_DE.UTF-8'
const hasComma = /^de_DE\.utf-?8$/im.test(spawnSync('locale', ['-a'], { encoding: 'utf8' }).stdout ?? '')

// A short recording with fractional figures, as the monitor writes it.
function writeRecording(path) {
  const fd = openSync(path, 'w')
  const system = [0, 1, 2].map((i) => `{"timestamp":${1700000000 + i},"sysCPUInfo":{"timeStamp":${1700000000 + i},"totalLoad":${12.5 + i / 4}},` +
    `"processes":[{"pid":42,"name":"Safari","cpuUsage":3.25,"memResidentSize":1048576.5}]}`)
  writeSync(fd, `{"cpuCount":6\n,"system":[${system.join(',')}],"gpu":[{"timestamp":1700000001,"fps":59.75}]}`)
  closeSync(fd)
}

let browser
let files
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
  files = mkdtempSync(join(tmpdir(), 'tovrax-locale-'))
})
after(async () => {
  await browser?.close()
  if (files) rmSync(files, { recursive: true, force: true })
})

// One run of the program under `locale`: what the device received and the figures read.
async function figuresUnder(locale) {
  const recording = join(files, 'monitor-1700000000.json')
  writeRecording(recording)
  const out = {}
  await session(browser, `locale-${locale}`, { devices, env: { LANG: locale, LC_ALL: locale } }, async ({ sim, program: p, page }) => {
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })

    // Location: typed with a ".", as the page's own hint shows them.
    await page.locator('.nav-item[data-section=location]').click()
    await page.locator('[data-test=location-section]').waitFor()
    await page.locator('[data-test=location-latitude]').fill('39.9042')
    await page.locator('[data-test=location-longitude]').fill('116.4074')
    await page.locator('[data-test=location-apply]').click()
    await page.locator('[data-test=location-busy]').waitFor({ state: 'detached', timeout: 30000 })
    const failure = page.locator('[data-test=location-message]')
    assert.equal(await failure.count(), 0, `the location was refused: ${(await failure.count()) ? await failure.textContent() : ''}`)
    out.position = (await sim.state(udid)).legacyPositions.at(-1)
    if (locale === comma) await page.screenshot({ path: join(outputDir, 'locale-location-de.png'), fullPage: true })

    // A recording dropped on the window: the summary and the view the charts are drawn from.
    const dropped = await page.evaluate((f) => window.go.app.GetDropFile(f, [42]), recording)
    assert.equal(dropped.Status, 0, dropped.Error)
    out.recording = { ...dropped.Data, dataPath: undefined, file: undefined }
    out.view = JSON.parse(readFileSync(dropped.Data.dataPath, 'utf8'))

    // A power-log day pulled from the device, read as the battery view reads it.
    await page.locator('.nav-item[data-section=powerlog]').click()
    await page.locator('[data-test=powerlog-refresh]').click()
    await page.locator('[data-test=powerlog-days]').waitFor({ timeout: 90000 })
    out.day = await page.evaluate(async () => {
      const pl = window.go.powerLog
      const dates = (await pl.ListPLSQLDates()).Data
      const d = dates[dates.length - 2]
      const answers = await Promise.all([pl.GetArchiveTimezone(d), pl.GetBatteryUIFromFile(d), pl.GetBatteryDetailFromFile(d),
        pl.GetBatterySaverModeFromFile(d), pl.GetBatteryShutdownsFromFile(d)])
      return { d, answers }
    })
    for (const a of out.day.answers) assert.equal(a.Status, 0, a.Error)
  })
  return out
}

test('decimal-comma locale: location, a recording and a power-log day read as under C', { timeout: 400000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasComma && `${comma} is not installed (scripts/setup.sh generates it)`) }, async () => {
  const plain = await figuresUnder('C.UTF-8')
  const de = await figuresUnder(comma)
  assert.deepEqual(plain.position, [39.9042, 116.4074])
  assert.deepEqual(de.position, [39.9042, 116.4074])
  assert.deepEqual(de.recording, plain.recording)
  assert.deepEqual(de.view, plain.view)
  assert.match(JSON.stringify(de.view), /12\.75/)  // fractional figures survive
  assert.deepEqual(de.day, plain.day)
  // The day holds fractional figures, so a comma reading would have shown.
  assert.match(JSON.stringify(plain.day.answers), /\d\.\d/)
})
