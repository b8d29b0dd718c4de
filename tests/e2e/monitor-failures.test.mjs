// The monitor's failures against the device simulator, in both languages at 960 px: a process-
// attribute query that fails is asked again by the next process choice and by a recording's start;
// a listener that fails before the start has been answered is still marked, and a session all of
// whose listeners failed is closed; a screenshot list that cannot be written leaves a saved
// recording with no "Save again". Leaves test-output/monitor-failures.png (and -zh).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, waitFor } from './helpers.mjs'

const devices = [`udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`]

// The page's transport, watched from inside the page: while window.__holdAnswers is set the
// answer of a recording's start (the only answer naming a new session folder, named after its
// time) is held, so that a test can send an event before the start has been answered, as a fast
// failure of the device does; and the next window.__failAttributes process-attribute queries are
// answered with the failure the program gives while the developer services are not ready.
function watchTransport(attributesId) {
  const Socket = window.WebSocket
  window.__held = []
  window.__failAttributes = 0
  window.__attributeQueries = 0
  const session = /\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d/
  window.WebSocket = class extends Socket {
    set onmessage(fn) {
      this.__deliver = fn
      super.onmessage = (e) => {
        const answer = typeof e.data === 'string' && e.data.startsWith('window._tovrax.callback(')
        if (window.__holdAnswers && answer && session.test(e.data)) window.__held.push(() => fn(e))
        else fn(e)
      }
    }
    send(message) {
      const call = typeof message === 'string' && message.startsWith('c') ? JSON.parse(message.slice(1)) : null
      if (call?.id === attributesId) {
        window.__attributeQueries++
        if (window.__failAttributes > 0) {
          window.__failAttributes--
          const result = { Status: 1, Data: '开发者服务尚未就绪，请稍后再试。', Error: 'dtx: sysmonProcessAttributes failed' }
          const reply = JSON.stringify({ callbackid: call.callbackID, result })
          setTimeout(() => this.__deliver({ data: `window._tovrax.callback(${JSON.stringify(reply)});` }), 50)
          return
        }
      }
      super.send(message)
    }
  }
}
// The method id of the process-attribute query, as the page's generated calls have it.
const attributesId = Number(readFileSync(join(import.meta.dirname, '..', '..', 'frontend', 'src', 'generated', 'bindings.ts'), 'utf8')
  .match(/'MonitorService\.GetSysmonProcessAttributes': (\d+)/)[1])
const release = (page) => page.evaluate(() => {
  window.__holdAnswers = false
  for (const deliver of window.__held.splice(0)) deliver()
})
const startAnswered = (page) =>
  waitFor('the start to have been answered', () => page.evaluate(() => window.__held.length > 0), 30000)
const event = (page, name, data) => page.evaluate((e) => window._tovrax.event(JSON.stringify(e)), { name, data })
const fits = (page) => page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1)

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('monitor failures: asked again, marked before the start answers, a saved record without its screenshot list', { timeout: 240000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'monitor-failures', { devices }, async ({ program: p, page }) => {
    await page.addInitScript(watchTransport, attributesId)
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    // The section's first query and the one of the first process choice fail, as while the
    // developer services come up.
    await page.evaluate(() => (window.__failAttributes = 2))
    await page.locator('.nav-item[data-section=monitor]').click()
    await page.locator('[data-section-view=monitor]').waitFor()

    const select = page.locator('[data-test=monitor-process]')
    const safari = select.locator('option', { hasText: 'Safari' })
    await safari.waitFor({ state: 'attached', timeout: 30000 })
    assert.equal(await page.evaluate(() => window.__attributeQueries), 1)
    await select.selectOption(await safari.getAttribute('value'))
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    const columns = page.locator('[data-test=monitor-process-column]')
    await page.locator('[data-test=monitor-columns-failed]', { hasText: '设备未提供可采集的进程指标。 开发者服务尚未就绪，请稍后再试。' }).waitFor({ timeout: 30000 })
    assert.equal(await columns.count(), 0)
    assert.equal(await page.evaluate(() => window.__attributeQueries), 2)

    // The start asks once more, and the listener that fails before the start's answer is marked.
    await page.evaluate(() => (window.__holdAnswers = true))
    await page.locator('[data-test=monitor-start]').click()
    await page.locator('.mon-row', { hasText: '正在开始…' }).waitFor()
    await startAnswered(page)
    await event(page, 'Monitor_listener_failed', [{ Service: 'gpu', Message: '与设备的连接已断开' }])
    await release(page)
    await page.locator('[data-test=monitor-recording]').waitFor({ timeout: 30000 })
    await page.locator('[data-test=monitor-failed][data-service=gpu]', { hasText: 'GPU 与帧率已停止：与设备的连接已断开' }).waitFor()
    assert.deepEqual(await columns.allTextContents(), ['CPU 时间（用户态）', 'CPU 占用', '常驻内存', '内存占用', '线程数'])

    // A screenshot list that cannot be written (a folder in its place): the record is saved.
    const folder = await page.locator('[data-test=monitor-live]').getAttribute('data-session')
    await page.locator('[data-test=monitor-shot-once]').click()
    await waitFor('the one-shot screenshot', async () => (await page.locator('[data-test=monitor-strip] img').count()) === 1, 30000)
    mkdirSync(join(folder, 'screenshots.json', 'taken'), { recursive: true })
    await page.locator('[data-test=monitor-stop]').click()
    await page.locator('[data-test=monitor-index-unsaved]', { hasText: '记录已保存，但其截图列表无法写入' }).waitFor({ timeout: 30000 })
    await page.locator('[data-test=monitor-export]', { hasText: '保存记录…' }).waitFor()
    assert.equal(await page.locator('[data-test=monitor-save-again]').count(), 0)
    assert.equal(await page.locator('[data-test=monitor-export-failed]').count(), 0)
    const records = readdirSync(folder).filter((n) => /^monitor-\d+(-\d+)?\.json$/.test(n))
    assert.equal(records.length, 1, readdirSync(folder).join(','))
    assert.ok(statSync(join(folder, records[0])).size > 100)
    assert.ok(await fits(page), 'fits at 960 px')
    await page.screenshot({ path: join(outputDir, 'monitor-failures-zh.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=en-US]').click()
    await page.locator('[data-test=monitor-index-unsaved]', { hasText: 'The recording was saved, but its list of screenshots could not be written' }).waitFor()
    assert.doesNotMatch(await page.locator('body').textContent(), /screenshot index not written|monitor_|Error:|undefined|NaN/)

    // Every listener of the next session fails before the start is answered: it is closed at once.
    await page.locator('[data-test=monitor-metric][data-metric=gpu]').uncheck()
    await page.locator('[data-test=monitor-metric][data-metric=fps]').uncheck()
    await page.locator('[data-test=monitor-metric][data-metric=caton]').uncheck()
    await page.locator('[data-test=monitor-metric][data-metric=energy]').uncheck()
    await page.evaluate(() => (window.__holdAnswers = true))
    await page.locator('[data-test=monitor-start]').click()
    await startAnswered(page)
    for (const service of ['system', 'network']) await event(page, 'Monitor_listener_failed', [{ Service: service, Message: 'The device stopped the developer services' }])
    await release(page)
    await page.locator('[data-test=monitor-failed][data-service=system]', { hasText: 'CPU and memory stopped: The device stopped the developer services' }).waitFor()
    await page.locator('[data-test=monitor-failed][data-service=network]').waitFor()
    await page.locator('[data-test=monitor-start]').waitFor({ timeout: 30000 })
    assert.equal(await page.locator('[data-test=monitor-recording]').count(), 0)
    assert.equal(await page.locator('[data-test=monitor-save-again]').count(), 0)
    assert.ok(await fits(page), 'fits at 960 px')
    await page.screenshot({ path: join(outputDir, 'monitor-failures.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=monitor-failed][data-service=network]', { hasText: '网络已停止' }).waitFor()
  })
})
