// The monitor's failures against the device simulator, in both languages at 960 px: a process list
// whose listener does not start says why and lists the processes after a retry; a process-
// attribute query that fails is asked again by the next process choice and by a recording's start;
// a listener that fails before the start has been answered is still marked, and a session all of
// whose listeners failed is closed; a screenshot list that cannot be written leaves a saved
// recording with no "Save again". Leaves test-output/monitor-failures.png (and -zh).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, methodId, passSettings, routeCalls, session, waitFor } from './helpers.mjs'

const devices = [`udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB`]

// The page's calls, seen on its connection: while `hold` is set the answer of a recording's start
// (the only answer naming a new session folder, which is named after its time) is held, so that a
// test can send an event before the start has been answered, as a fast failure of the device does;
// and the next `failAttributes` process-attribute queries get the failure the program gives while
// the developer services are not ready.
const attributesId = methodId('MonitorService.GetSysmonProcessAttributes')
const processListId = methodId('MonitorService.StartSystemMonitorListener')
const sessionFolder = /\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d/
// The failure the next `failWatch` starts of the process list's listener get, with a text of this test's own.
const watchFailure = 'The developer disk image is still being mounted (test)'
async function watchCalls(page) {
  const calls = { hold: false, held: [], failAttributes: 0, attributeQueries: 0, failWatch: 0 }
  await routeCalls(page, {
    onCall: (call) => {
      if (call.id === processListId && calls.failWatch > 0) {
        calls.failWatch--
        return { Status: 1, Data: watchFailure, Error: 'dtx: sysmontap start: image not mounted' }
      }
      if (call.id !== attributesId) return undefined
      calls.attributeQueries++
      if (calls.failAttributes <= 0) return undefined
      calls.failAttributes--
      return { Status: 1, Data: '开发者服务尚未就绪，请稍后再试。', Error: 'dtx: sysmonProcessAttributes failed' }
    },
    onReply: (reply, pass) => {
      if (calls.hold && sessionFolder.test(String(reply.result?.Data ?? ''))) calls.held.push(pass)
      else pass()
    },
  })
  return calls
}
const release = (calls) => {
  calls.hold = false
  for (const pass of calls.held.splice(0)) pass()
}
const startAnswered = (calls) => waitFor('the start to have been answered', () => calls.held.length > 0, 30000)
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
    const calls = await watchCalls(page)
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    // The section's first query and the one of the first process choice fail, as while the
    // developer services come up.
    calls.failAttributes = 2
    // The process list's listener does not start: its reason and a retry, in both languages.
    calls.failWatch = 1
    await page.locator('.nav-item[data-section=monitor]').click()
    await page.locator('[data-section-view=monitor]').waitFor()

    const select = page.locator('[data-test=monitor-process]')
    const safari = select.locator('option', { hasText: 'Safari' })
    const watchFailed = page.locator('[data-test=monitor-processes-failed]')
    await watchFailed.filter({ hasText: `The processes could not be read: ${watchFailure}` }).waitFor({ timeout: 30000 })
    assert.equal(await page.locator('.mon-row', { hasText: 'Reading the processes…' }).count(), 0)
    assert.ok(await fits(page), 'fits at 960 px')
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await watchFailed.filter({ hasText: `无法读取进程：${watchFailure}` }).waitFor()
    await page.screenshot({ path: join(outputDir, 'monitor-processes-failed-zh.png'), fullPage: true })
    await watchFailed.locator('[data-test=monitor-processes-retry]', { hasText: '重试' }).click()
    await safari.waitFor({ state: 'attached', timeout: 30000 })
    assert.equal(await watchFailed.count(), 0)
    await page.locator('.titlebar [data-lang=en-US]').click()
    assert.equal(calls.attributeQueries, 1)
    await select.selectOption(await safari.getAttribute('value'))
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    const columns = page.locator('[data-test=monitor-process-column]')
    await page.locator('[data-test=monitor-columns-failed]', { hasText: '设备未提供可采集的进程指标。 开发者服务尚未就绪，请稍后再试。' }).waitFor({ timeout: 30000 })
    assert.equal(await columns.count(), 0)
    assert.equal(calls.attributeQueries, 2)

    // The start asks once more, and the listener that fails before the start's answer is marked.
    calls.hold = true
    await page.locator('[data-test=monitor-start]').click()
    await page.locator('.mon-row', { hasText: '正在开始…' }).waitFor()
    await startAnswered(calls)
    await event(page, 'Monitor_listener_failed', [{ Service: 'gpu', Message: '与设备的连接已断开' }])
    release(calls)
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
    calls.hold = true
    await page.locator('[data-test=monitor-start]').click()
    await startAnswered(calls)
    for (const service of ['system', 'network']) await event(page, 'Monitor_listener_failed', [{ Service: service, Message: 'The device stopped the developer services' }])
    release(calls)
    await page.locator('[data-test=monitor-failed][data-service=system]', { hasText: 'CPU, memory and disk stopped: The device stopped the developer services' }).waitFor()
    await page.locator('[data-test=monitor-failed][data-service=network]').waitFor()
    await page.locator('[data-test=monitor-start]').waitFor({ timeout: 30000 })
    assert.equal(await page.locator('[data-test=monitor-recording]').count(), 0)
    assert.equal(await page.locator('[data-test=monitor-save-again]').count(), 0)
    assert.ok(await fits(page), 'fits at 960 px')
    await page.screenshot({ path: join(outputDir, 'monitor-failures.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=monitor-failed][data-service=network]', { hasText: '网络已停止' }).waitFor()
    await page.locator('[data-test=monitor-failed][data-service=system]', { hasText: 'CPU、内存和磁盘已停止' }).waitFor()
  })
})
