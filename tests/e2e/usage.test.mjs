// Usage events of the real program against the device simulator: what the user does on the page
// (sections opened, a monitor started with its services and stopped with a process chosen, an
// export) reaches the run report that the program sends to the configured remote service when it
// quits; here a loopback server takes the report. Both languages at 960 px. Leaves test-output/usage-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, answerDialog, waitFor } from './helpers.mjs'

const devices = ['udid=00008110-000D4E5F60718293,name=Una iPhone,type=iPhone14,2,version=17.2,build=21C62,serial=F2LUNA0001,conn=USB']
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0

// The remote service: run reports are kept, everything else is not found.
async function startService() {
  const runs = []
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/v1/runs') {
        runs.push(JSON.parse(body))
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}')
      } else res.writeHead(404).end()
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { url: `http://127.0.0.1:${server.address().port}`, runs, close: () => new Promise((r) => server.close(r)) }
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('usage events: sections, the monitor and an export reach the run report', { timeout: 180000, skip: (!existsSync(devicesim) && 'tools/devicesim is not built') || (!hasXdotool && 'xdotool is needed for the save dialog') }, async () => {
  const service = await startService()
  const work = mkdtempSync(join(tmpdir(), 'tovrax-usage-'))
  let program
  try {
    await session(browser, 'usage', { devices, env: { TOVRAX_SERVICE_URL: service.url, no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' } }, async ({ program: p, page }) => {
      program = p
      await page.setViewportSize({ width: 960, height: 800 })
      await page.goto(p.url)
      await passSettings(page)
      await page.locator('[data-test=detail-name]', { hasText: 'Una iPhone' }).waitFor({ timeout: 30000 })

      // The monitor: a process chosen, a recording started and stopped.
      await page.locator('.nav-item[data-section=monitor]').click()
      const select = page.locator('[data-test=monitor-process]')
      await select.locator('option', { hasText: 'Safari' }).waitFor({ state: 'attached', timeout: 30000 })
      await select.selectOption(await select.locator('option', { hasText: 'Safari' }).getAttribute('value'))
      await page.locator('[data-test=monitor-start]').click()
      await page.locator('[data-test=monitor-recording]').waitFor({ timeout: 30000 })
      await page.screenshot({ path: join(outputDir, 'usage-monitor.png'), fullPage: true })
      await page.locator('[data-test=monitor-stop]').click()
      await page.locator('[data-test=monitor-export]').waitFor({ timeout: 30000 })

      // The console's log exported (the save dialog's title in English), then the page in Chinese.
      await page.locator('.nav-item[data-section=console]').click()
      await page.locator('[data-test=console-start]').click()
      await page.locator('[data-test=console-line]').first().waitFor({ timeout: 30000 })
      await page.locator('[data-test=console-stop]').click()
      await page.locator('[data-test=console-export]').click()
      const target = join(work, 'console.log')
      await answerDialog(page, 'Save File', target)
      await page.locator('.notice', { hasText: 'The log was saved to' }).waitFor({ timeout: 20000 })
      assert.ok(readFileSync(target, 'utf8').length > 0)
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await page.locator('[data-test=console-export]', { hasText: '导出' }).waitFor()
      await page.screenshot({ path: join(outputDir, 'usage-console-zh.png'), fullPage: true })
      await page.locator('.nav-item[data-section=backups]').click()
      await page.locator('[data-test=backups-section]').waitFor()
    })
    // The window closed: the run's report went to the service with the page's events, in order.
    assert.equal(program.child.exitCode, 0, program.output().slice(-2000))
    await waitFor('the run report', () => service.runs.length === 1, 5000)
    const events = service.runs[0].events ?? []
    assert.ok(events.every((e) => e.c === 'feature' && !e.m), JSON.stringify(events))
    const names = events.map((e) => e.e)
    // The monitor's start carries the services it started (the page sends them as a list), the
    // system service always among them.
    const wanted = ['open_section_device', 'open_section_monitor', 'all_monitor_choose_process', /^all_monitor_start_system(_[a-z]+)*$/,
      'all_monitor_stop', 'open_section_console', 'export_console_log', 'open_section_backups']
    let at = -1
    for (const w of wanted) {
      const i = names.findIndex((n, k) => k > at && (typeof w === 'string' ? n === w : w.test(n)))
      assert.ok(i > at, `${w} after ${wanted[wanted.indexOf(w) - 1] ?? 'the start'} in ${names.join(', ')}`)
      at = i
    }
  } finally {
    rmSync(work, { recursive: true, force: true })
    await service.close()
  }
})
