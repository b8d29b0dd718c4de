// What the end-to-end tests share: where the build and the browser are, polling, stopping a
// child process, and the simulator and the program started for a test.
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export const build = process.env.TOVRAX_BUILD_DIR ?? join(import.meta.dirname, '..', '..', 'build')
export const program = join(build, 'src', 'shell', 'tovrax')
export const outputDir = join(import.meta.dirname, '..', '..', 'test-output')
mkdirSync(outputDir, { recursive: true })
export const chromiumPath = process.env.TOVRAX_CHROMIUM ?? '/usr/bin/chromium'
export const chromiumFlags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-sandbox']

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls fn every 100 ms until it gives a true value, which is returned.
export async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

// TERM, then KILL when the process has not ended within 20 s. Its pipes are let go too, so that
// nothing it left behind holding them keeps the test process waiting.
export async function stopChild(child) {
  if (!child) return
  if (child.exitCode === null && child.signalCode === null && child.pid !== undefined) {
    const ended = new Promise((r) => child.once('exit', r))
    child.kill('SIGTERM')
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000)
    await ended
    clearTimeout(timer)
  }
  for (const s of [child.stdin, child.stdout, child.stderr]) s?.destroy()
}

// Removes a folder, retrying while something still writes into it.
export function removeFolder(path) {
  if (path) rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 })
}

// The clean-up of a test: first every child is stopped (each whatever the others did), then the
// folders are removed; the first failure is thrown only once all of it has been tried, so that a
// failed step never leaves a child running.
export async function cleanUp({ first = [], children = [], folders = [] }) {
  const failures = []
  const attempt = async (fn) => {
    try {
      await fn()
    } catch (e) {
      failures.push(e)
    }
  }
  for (const fn of first) await attempt(fn)
  await Promise.all(children.map((c) => attempt(() => stopChild(c))))
  for (const f of folders) await attempt(() => removeFolder(f))
  if (failures.length) throw failures[0]
}

export const devicesim = join(build, 'tools', 'devicesim', 'devicesim')

// A simulator with these devices ("udid=...,name=...,conn=USB" each) in `work` (a new folder when
// not given: a second one in the same folder takes the first one's socket and pair-record folder).
// `command(line)` sends a line of its console and waits for the answer; `state(udid)` answers what
// the device's services recorded.
export async function startSimulator(devices, work = mkdtempSync(join(tmpdir(), 'tovrax-sim-'))) {
  const socket = join(work, 'usbmuxd')
  const args = ['--socket', socket, '--pair-records', join(work, 'records')]
  for (const d of devices) args.push('--device', d)
  const child = spawn(devicesim, args, { stdio: ['pipe', 'pipe', 'pipe'] })
  let output = ''
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  try {
    await waitFor('the simulator', () => {
      if (child.exitCode !== null) throw new Error(`the simulator ended: ${output}`)
      return output.includes('ready ')
    })
  } catch (e) {
    await cleanUp({ children: [child], folders: [work] })
    throw e
  }
  const command = async (line) => {
    const before = output.length
    child.stdin.write(line + '\n')
    await waitFor(`"${line}" to be answered`, () => /ok\n|error/.test(output.slice(before)))
  }
  // What the simulated device's services recorded ("state UDID"), parsed.
  const state = async (udid) => {
    const before = output.length
    child.stdin.write(`state ${udid}\n`)
    const m = await waitFor(`the state of ${udid}`, () => output.slice(before).match(/^state (\{.*\})$/m))
    return JSON.parse(m[1])
  }
  return { work, child, address: `unix://${socket}`, records: join(work, 'records'), command, state }
}

// The program on the browser transport with a fresh home, reaching the simulator's daemon; `env`
// adds variables. `url` opens the page (`page.goto(url)`): it holds this run's token in its
// fragment, which the page keeps for itself; `token` is that token, for a test's own requests
// to the program (`fileUrl`).
export async function startProgram(sim, env = {}) {
  const work = mkdtempSync(join(tmpdir(), 'tovrax-e2e-'))
  const urlFile = join(work, 'url')
  const child = spawn(program, [], {
    env: { ...process.env, HOME: join(work, 'home'), LANG: 'C.UTF-8', USBMUXD_SOCKET_ADDRESS: sim.address,
      TOVRAX_PAIR_RECORD_DIR: sim.records, TOVRAX_BROWSER_URL_FILE: urlFile, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  let url
  try {
    url = await waitFor('the browser address', () => {
      if (child.exitCode !== null) throw new Error(`the program ended: ${output}`)
      return existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim()
    })
  } catch (e) {
    await cleanUp({ children: [child], folders: [work] })
    throw e
  }
  return { work, child, url, token: url.match(/#token=([0-9a-f]+)/)?.[1] ?? '', output: () => output }
}

// The address under which the program serves a local file (as the page makes it), for a test's
// own fetch from outside the page.
export function fileUrl(program, path) {
  return `${new URL(program.url).origin}${path.split('/').map(encodeURIComponent).join('/')}?token=${program.token}`
}

// The data folder the settings dialog proposes, once the settings have filled it in: read too early it is
// empty, and a sample tree written there would land in the working folder.
export function dataFolder(page) {
  return waitFor('the data folder', () => page.locator('[data-test=data-dir]').inputValue())
}

// The method id of a bound method ("Service.Method"), as the page was built with it.
export function methodId(name) {
  const bindings = readFileSync(join(import.meta.dirname, '..', '..', 'frontend', 'src', 'generated', 'bindings.ts'), 'utf8')
  const m = bindings.match(new RegExp(`'${name.replace('.', '\\.')}': (\\d+)`))
  if (!m) throw new Error(`no method ${name} in the page's bindings`)
  return Number(m[1])
}

// The page's connection to the program, seen by a test. `onCall(call)` ({ id, args, callbackID })
// may answer a call itself: an envelope it returns goes back to the page as the program's answer
// and the program never sees the call. `onReply(reply, pass)` ({ callbackid, result }) sees each
// answer and must hand one on: `pass()` as it is, `pass(changed)`, or `pass(reply, ms)` later.
export async function routeCalls(page, { onCall, onReply } = {}) {
  const replyFn = 'window._tovrax.callback('
  const message = (reply) => replyFn + JSON.stringify(JSON.stringify(reply)) + ');'
  await page.routeWebSocket(/\/_tovrax\/ws/, (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((m) => {
      if (onCall && typeof m === 'string' && m.startsWith('c')) {
        const call = JSON.parse(m.slice(1))
        const envelope = onCall(call)
        if (envelope) return ws.send(message({ callbackid: call.callbackID, result: envelope }))
      }
      server.send(m)
    })
    server.onMessage((m) => {
      if (!onReply || typeof m !== 'string' || !m.startsWith(replyFn)) return ws.send(m)
      const reply = JSON.parse(JSON.parse(m.slice(replyFn.length, m.lastIndexOf(')'))))
      onReply(reply, (changed = reply, ms = 0) => {
        const out = changed === reply ? m : message(changed)
        if (ms > 0) setTimeout(() => ws.send(out), ms)
        else ws.send(out)
      })
    })
  })
}

// Records every percentage the backup panel of operation `op` (any operation's when not given)
// shows, as it is drawn (a mutation observer, so no value is missed however briefly it shows);
// `seen()` stops and answers them.
export async function watchPercents(page, op = '') {
  await page.evaluate((op) => {
    const seen = (window.__tovraxPercents = [])
    const read = () => {
      const el = document.querySelector(`[data-test=backup-busy]${op ? `[data-op=${op}]` : ''} [data-test=backup-percent]`)
      const v = el ? parseInt(el.textContent, 10) : NaN
      if (!Number.isNaN(v) && seen[seen.length - 1] !== v) seen.push(v)
    }
    window.__tovraxPercentWatch = new MutationObserver(read)
    window.__tovraxPercentWatch.observe(document.body, { subtree: true, childList: true, characterData: true })
    read()
  }, op)
  return {
    seen: () => page.evaluate(() => {
      window.__tovraxPercentWatch?.disconnect()
      return window.__tovraxPercents
    }),
  }
}

// Saves the data folder the fresh home asks for.
export async function passSettings(page) {
  const settings = page.locator('[data-test=settings-dialog]')
  await settings.waitFor()
  await dataFolder(page)
  await page.locator('[data-test=save-settings]').click()
  await settings.waitFor({ state: 'detached' })
}

// Runs `body` with a simulator of these devices, the program pointed at it (with `env` added) and a
// page of the browser on it ({ sim, program, page }; the body may replace `sim`). A failure prints
// the program's output and leaves `<name>-failure.png`; everything is stopped and removed afterwards.
export async function session(browser, name, { devices, env = {} }, body) {
  const run = {}
  // Every simulator the run had (the body may replace `sim`), to stop them all.
  const sims = []
  // Errors the page's scripts raised (a view that stopped drawing), told with a failure.
  const pageErrors = []
  try {
    run.sim = await startSimulator(devices)
    sims.push(run.sim)
    run.program = await startProgram(run.sim, env)
    run.page = await browser.newPage()
    run.page.on('pageerror', (e) => pageErrors.push(String(e?.stack ?? e)))
    run.page.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()))
    await body(run)
  } catch (e) {
    if (run.program) console.log('program output:\n' + run.program.output().slice(-4000))
    if (pageErrors.length) console.log('page errors:\n' + pageErrors.slice(-10).join('\n'))
    await run.page?.screenshot({ path: join(outputDir, `${name}-failure.png`), fullPage: true }).catch(() => {})
    throw e
  } finally {
    if (run.sim && !sims.includes(run.sim)) sims.push(run.sim)
    await cleanUp({
      first: [() => run.page?.close()],
      children: [run.program?.child, ...sims.map((s) => s.child)],
      folders: [run.program?.work, ...sims.map((s) => s.work)],
    })
  }
}

// xdotool in the program's own windows (dialogs); "" when it fails.
export function xdotool(args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' })
  return r.status === 0 ? r.stdout.trim() : ''
}

// Puts `path` into the program's file dialog called `title` and accepts it. The path is pasted
// from the clipboard (set through the program itself): typed keys race the dialog's completion.
export async function answerDialog(page, title, path) {
  await page.evaluate((text) => window.go.app.WriteClipboard(text), path)
  const w = await waitFor(`the ${title} dialog`, () => xdotool(['search', '--name', `^${title}$`]), 30000)
  const id = w.split('\n')[0]
  xdotool(['windowactivate', '--sync', id])
  xdotool(['key', '--window', id, 'ctrl+l'])
  await sleep(500)
  // A typed "/" turns the dialog to browsing paths (it may open on its "Recent" list otherwise).
  xdotool(['type', '/'])
  await sleep(500)
  xdotool(['key', 'ctrl+a'])
  xdotool(['key', 'ctrl+v'])
  await sleep(500)
  // Return opens what the entry names: a file is chosen, a folder is entered and then chosen
  // with the accept button ("_Open").
  xdotool(['key', 'Return'])
  await sleep(700)
  if (xdotool(['search', '--name', `^${title}$`])) xdotool(['key', 'alt+o'])
  await waitFor(`the ${title} dialog to close`, () => !xdotool(['search', '--name', `^${title}$`]), 15000)
}

// The sample phone of the backup-data tests: its device line for the simulator, and the generator that
// writes its backup record and unpacked tree.
export const sampleUdid = '00008101-000A1B2C3D4E5F60'
export const sampleDevices = [`udid=${sampleUdid},name=Sample iPhone,type=iPhone13,2,version=17.5.1,build=21F90,serial=F17ZKSAMPLE,conn=USB`]
export const sampletree = join(build, 'tools', 'sampletree', 'sampletree')

// Whether the section fits the window's width without a horizontal scroll bar.
export async function fitsWidth(page) {
  return page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1)
}

// Whether the picture has loaded and has a size.
export async function loadedPicture(locator) {
  await locator.waitFor({ timeout: 20000 })
  return locator.evaluate((img) => img.complete && img.naturalWidth > 0)
}

// Records the page's calls of these bound methods ("Service.Method"), in order, on their way to
// the program: { method, args } each, into the array answered. Routes the page's bridge socket.
export async function watchCalls(page, methods) {
  const bindings = readFileSync(join(import.meta.dirname, '..', '..', 'frontend', 'src', 'generated', 'bindings.ts'), 'utf8')
  const byId = new Map(methods.map((m) => [Number(bindings.match(new RegExp(`'${m.replace('.', '\\.')}': (\\d+)`))[1]), m]))
  const called = []
  await page.routeWebSocket(/\/_tovrax\/ws/, (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((m) => {
      if (typeof m === 'string' && m.startsWith('c')) {
        const call = JSON.parse(m.slice(1))
        if (byId.has(call.id)) called.push({ method: byId.get(call.id), args: call.args })
      }
      server.send(m)
    })
    server.onMessage((m) => ws.send(m))
  })
  return called
}

// Fails when the page draws Chinese as empty boxes: every font the browser used for each text
// must be one that fontconfig says covers Chinese, and two different characters in the page's own
// font must not come out as the same picture (a missing glyph is one box for all of them).
export async function assertChineseDrawn(page, selectors) {
  const listed = spawnSync('fc-list', [':lang=zh', 'family'], { encoding: 'utf8' }).stdout ?? ''
  const chinese = new Set(listed.split('\n').flatMap((l) => l.split(',')).map((f) => f.trim()).filter(Boolean))
  const cdp = await page.context().newCDPSession(page)
  try {
    await cdp.send('DOM.enable')
    await cdp.send('CSS.enable')
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 })
    for (const selector of selectors) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector })
      assert.ok(nodeId, `${selector} is on the page`)
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId })
      const used = fonts.map((f) => f.familyName)
      // The Latin part of a mixed text may come from a Latin font; the Chinese part must not.
      assert.ok(fonts.some((f) => chinese.has(f.familyName)), `${selector} drawn with ${used.join(', ') || 'no font'}; fonts covering Chinese: ${[...chinese].join(', ') || 'none'}`)
    }
  } finally {
    await cdp.detach()
  }
  const same = await page.evaluate(() => {
    const font = getComputedStyle(document.body).fontFamily
    const picture = (ch) => {
      const c = document.createElement('canvas')
      c.width = c.height = 40
      const g = c.getContext('2d')
      g.font = `32px ${font}`
      g.fillText(ch, 2, 32)
      return Array.from(g.getImageData(0, 0, 40, 40).data).join(',')
    }
    return picture('中') === picture('文')
  })
  assert.equal(same, false, '中 and 文 are drawn alike: the page has no font with Chinese glyphs')
}
