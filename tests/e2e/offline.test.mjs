// With no remote service configured nothing leaves the machine: the real program runs from a fresh
// home with every proxy variable pointing at a local listener that records each connection, is used
// for a minute (settings, devices from the simulator, the version check, sections, both languages)
// and exits cleanly; no connection reaches the listener and no run report is queued.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:net'
import { readdirSync, readFileSync, existsSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, sleep, waitFor, stopChild, devicesim, startSimulator, startProgram,
  passSettings } from './helpers.mjs'

const devices = [
  'udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB',
  'udid=00008020-00112233445566AA,name=Aaron iPad,type=iPad13,8,version=16.1,build=20B82,serial=DMPAARON02,conn=Network',
]
const proxyVars = ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']

// Accepts every connection, keeps its first bytes and closes it.
async function startRecorder() {
  const seen = []
  const server = createServer((sock) => {
    const entry = { at: new Date().toISOString(), first: '' }
    seen.push(entry)
    sock.once('data', (d) => (entry.first = d.toString('latin1').slice(0, 200)))
    setTimeout(() => sock.destroy(), 200)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { seen, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}

// Every file below dir, as paths relative to it.
function filesBelow(dir, prefix = '') {
  const out = []
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = join(prefix, e.name)
    if (e.isDirectory()) out.push(...filesBelow(join(dir, e.name), rel))
    else out.push(rel)
  }
  return out
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('no remote service: a minute of use connects nowhere and queues nothing', { timeout: 180000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  const recorder = await startRecorder()
  const sim = await startSimulator(devices)
  // No service address from the environment, and no exception from the proxies for any host but
  // loopback: the icon fallback's App Store lookup (a public service of its own, not the remote
  // service) is kept on a closed loopback port, as in the other end-to-end tests.
  const env = { TOVRAX_SERVICE_URL: '', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1',
    TOVRAX_APPSTORE_LOOKUP_URL: 'http://127.0.0.1:9/lookup' }
  for (const v of proxyVars) env[v] = recorder.url
  const p = await startProgram(sim, env)
  const home = join(p.work, 'home')
  const page = await browser.newPage()
  try {
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    // A fresh home asks for the data folder first.
    await passSettings(page)

    const devices = page.locator('[data-test=device-item]')
    await waitFor('the simulated devices', async () => (await devices.count()) >= 2)
    const sections = await page.locator('.nav-item[data-section]').evaluateAll((els) => els.map((e) => e.dataset.section))
    const began = Date.now()
    for (let round = 0; Date.now() - began < 60000; round++) {
      await page.locator('.nav-item[data-section=device]').click()
      await devices.nth(round % 2).click()
      await page.locator('[data-test=version]').click()  // the version check: a forced refresh
      const section = sections[round % sections.length]
      await page.locator(`.nav-item[data-section=${section}]`).click()
      await page.locator(`.titlebar [data-lang=${round % 2 ? 'en-US' : 'zh-CN'}]`).click()
      await sleep(2000)
    }
    await page.locator('.nav-item[data-section=device]').click()
  } catch (e) {
    console.log('program output:\n' + p.output().slice(-4000))
    await page.screenshot({ path: join(outputDir, 'offline-failure.png'), fullPage: true })
    throw e
  } finally {
    await page.close()
    await stopChild(p.child)
    await stopChild(sim.child)
    rmSync(sim.work, { recursive: true, force: true })
  }
  try {
    // A clean exit: the exit step (where the run report would go) ran.
    assert.equal(p.child.exitCode, 0, p.output().slice(-2000))
    assert.deepEqual(recorder.seen, [], 'connections reached the proxy listener')
    const files = existsSync(home) ? filesBelow(home) : []
    assert.ok(!files.some((f) => f.endsWith('queued_run.json')), `a run report was queued: ${files.join(', ')}`)
    // The state file may keep the installation id (made as ever), but no configuration came.
    const state = join(home, 'tovrax', 'remote_state.json')
    if (existsSync(state)) assert.ok(!JSON.parse(readFileSync(state, 'utf8')).config, 'a configuration was stored')
  } finally {
    await recorder.close()
    rmSync(p.work, { recursive: true, force: true })
  }
})
