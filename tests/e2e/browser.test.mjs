// The real program driven from Chromium through its loopback browser transport: the page loads,
// makes desktop calls, shows the daemon notices, and switches its language. Also: nothing is
// served without this run's token. Runs under Xvfb (the program opens its window as well).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdirSync, readFileSync, existsSync, writeFileSync } from 'node:fs'
import { createServer, request } from 'node:http'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, sleep, waitFor, cleanUp, fileUrl, startProgram, startSimulator, devicesim, assertChineseDrawn } from './helpers.mjs'

// xdotool presses keys in the program's own dialogs (optional: without it those checks are skipped).
const hasXdotool = spawnSync('xdotool', ['--version']).status === 0
function xdotool(args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' })
  return r.status === 0 ? r.stdout.trim() : ''
}

// No multiplexer daemon answers at this address.
const noDaemon = { address: 'unix:///nonexistent/tovrax-test/usbmuxd' }

// Fails when an emoji on the page is drawn as an empty box: a dropped file's name with one is
// shown in a notice, and the font the browser drew it with must be one that fontconfig says has
// the emoji (a colour emoji font; the text fonts have none).
async function assertEmojiDrawn(page) {
  const listed = spawnSync('fc-list', [':charset=1f600', 'family'], { encoding: 'utf8' }).stdout ?? ''
  const emoji = new Set(listed.split('\n').flatMap((l) => l.split(',')).map((f) => f.trim()).filter(Boolean))
  assert.ok(emoji.size, 'no font on this machine has emoji (fonts-noto-color-emoji)')
  await page.evaluate(() => window._tovrax.event(JSON.stringify({ name: 'tovrax:file-drop', data: [40, 40, ['/tmp/🐳.txt']] })))
  const notice = page.locator('[data-test=notice]', { hasText: '🐳.txt' })
  await notice.waitFor()
  const cdp = await page.context().newCDPSession(page)
  try {
    await cdp.send('DOM.enable')
    await cdp.send('CSS.enable')
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 })
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[data-test=notice]' })
    const used = []
    for (const nodeId of nodeIds) used.push(...(await cdp.send('CSS.getPlatformFontsForNode', { nodeId })).fonts.map((f) => f.familyName))
    assert.ok(used.some((f) => emoji.has(f)), `the emoji is drawn with ${used.join(', ')}; fonts with emoji: ${[...emoji].join(', ')}`)
  } finally {
    await cdp.detach()
  }
  await page.screenshot({ path: join(outputDir, 'browser-emoji-zh.png') })
}

// Stops the program (after `first`, a page to close), then removes its folder, whatever fails.
async function stopProgram(p, first = []) {
  await cleanUp({ first, children: [p?.child], folders: [p?.work] })
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('without the daemon: desktop calls, two daemon notices, language switch', { timeout: 120000 }, async () => {
  const p = await startProgram(noDaemon)
  const page = await browser.newPage()
  try {
    await page.goto(p.url)
    // A fresh home has no data folder yet: CheckConfig fails and the settings dialog asks for one,
    // filled with GetConfigDataPath's answer.
    const dialog = page.locator('[data-test=settings-dialog]')
    await dialog.waitFor()
    const dataDir = page.locator('[data-test=data-dir]')
    await waitFor('the data folder', async () => (await dataDir.inputValue()) !== '')
    assert.equal(await dataDir.inputValue(), join(p.work, 'home', 'tovrax'))

    // The page-ready hook found no daemon: exactly two notices.
    const notices = page.locator('[data-test=notice]')
    await waitFor('two notices', async () => (await notices.count()) === 2)
    await sleep(500)
    assert.deepEqual(await notices.allTextContents(), [
      'Installing Apple driver, please wait…',
      'The installation of Apple driver failed, try to restart and install again',
    ])
    await page.locator('[data-test=daemon-status]').waitFor()
    // CheckDirve failed and the notices came: the device section shows the daemon as missing
    // (waiting for it, or not running once the installation notice said it failed).
    await page.locator('[data-test=daemon-status]', { hasText: /Waiting for the Apple device service|Apple device service is not running/ }).waitFor()

    // Saving writes the settings file through SetConfig.
    await page.locator('[data-test=save-settings]').click()
    await dialog.waitFor({ state: 'detached' })
    const config = readFileSync(join(p.work, 'home', 'tovrax', 'config.yaml'), 'utf8')
    assert.ok(config.includes(`data_dir: "${join(p.work, "home", "tovrax")}"`), config)

    // The language switch.
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('.nav-item[data-section=device]', { hasText: '设备信息' }).waitFor()
    assert.equal(await page.locator('.brand-name').textContent(), '托瓦-IOS高手都用的工具')
    await page.locator('.nav-item[data-section=backups]').click()
    assert.match(await page.locator('[data-test=backups-no-device]').textContent(), /请先在“设备信息”页选择一台设备/)
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.screenshot({ path: join(outputDir, 'browser-zh.png') })
    // Chinese glyphs, not boxes: the language switch, the title, the navigation, the section.
    await assertChineseDrawn(page, ['.titlebar [data-lang=zh-CN]', '.brand-name', '.nav-item[data-section=device]', '[data-test=backups-no-device]'])
    await assertEmojiDrawn(page)
    await page.locator('.titlebar [data-lang=en-US]').click()
    await page.locator('.nav-item[data-section=device]', { hasText: 'Device' }).waitFor()
  } finally {
    await stopProgram(p, [() => page.close()])
  }
})

test('with the simulated daemon: no daemon notices', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  const sim = await startSimulator([])
  process.env.TOVRAX_PAIR_RECORD_DIR = sim.records
  const p = await startProgram(sim)
  const page = await browser.newPage()
  try {
    await page.goto(p.url)
    await page.locator('[data-test=daemon-status]', { hasText: 'Apple device service is running' }).waitFor()
    await sleep(1500) // the page-ready check has long finished by now
    assert.equal(await page.locator('[data-test=notice]').count(), 0)
  } finally {
    delete process.env.TOVRAX_PAIR_RECORD_DIR
    await cleanUp({ first: [() => page.close()], children: [p.child, sim.child], folders: [p.work, sim.work] })
  }
})

test('bridge failures reach the page as the CALL_FAILED envelope', { timeout: 120000 }, async () => {
  const p = await startProgram(noDaemon)
  const page = await browser.newPage()
  try {
    await page.goto(p.url)
    await page.waitForFunction(() => window.go?.app)
    // A wrong argument count is a failure of the bridge: the pending call is rejected and the
    // wrapper answers the page's own failure text.
    const wrongCount = await page.evaluate(() => window.go.app.SetConfig())
    assert.equal(wrongCount.Status, 1)
    assert.equal(wrongCount.Data, 'The operation was interrupted unexpectedly. Please try again.')
    assert.match(wrongCount.Error, /SetConfig takes 1 arguments, but 0 were given/)
    const wrongType = await page.evaluate(() => window.go.app.SetConfig(42))
    assert.equal(wrongType.Status, 1)
    assert.match(wrongType.Error, /cannot unmarshal number/)
    // A method of a service that is not built yet answers a translated failure envelope. Which ones
    // are pending is the bind table's say; once none is, there is nothing left to ask.
    const table = readFileSync(new URL('../../src/shell/bound_services.inc', import.meta.url), 'utf8')
    const services = Object.fromEntries([...table.matchAll(/^SERVICE\((\w+), (\w+)\)/gm)].map((m) => [m[1], m[2]]))
    let service = ''
    for (const line of table.split('\n')) {
      const s = line.match(/^SERVICE\((\w+),/)
      if (s) service = s[1]
      const m = line.match(/^PENDING\((\w+)\)/)
      if (!m || !services[service]) continue
      const [bridge, method] = [services[service], m[1]]
      const pending = await page.evaluate(([b, f]) => window.go[b][f](), [bridge, method])
      assert.equal(pending.Status, 1)
      assert.match(pending.Error, new RegExp(`${service}\\.${method} is not available`))
      break
    }
    // A desktop call that succeeds.
    const clip = await page.evaluate(() => window.go.app.WriteClipboard('from the e2e test'))
    assert.deepEqual(clip, { Status: 0, Data: null, Error: '' })
    assert.equal(await page.evaluate(() => window.runtime.ClipboardGetText()), 'from the e2e test')

    // The desktop's own dialogs run on the window's main thread; cancelling one is no failure.
    if (hasXdotool) {
      for (const [method, title, cancelled] of [
        ['OpenDirectoryDialog', 'Select Folder', ''],
        ['SaveFile', 'Save File', ''],
        ['OpenFileDialog', 'Open File', null],
      ]) {
        const answer = page.evaluate((m) => (m === 'OpenFileDialog' ? window.go.app[m]('*.json') : m === 'SaveFile' ? window.go.app[m]('x.txt') : window.go.app[m]()), method)
        await waitFor(`the ${title} dialog`, () => xdotool(['search', '--name', `^${title}$`]))
        // Escape, until the dialog has taken the focus and closes.
        await waitFor(`the ${title} dialog to close`, () => {
          const w = xdotool(['search', '--name', `^${title}$`])
          if (!w) return true
          xdotool(['windowactivate', '--sync', w.split('\n')[0]])
          xdotool(['key', 'Escape'])
          return false
        })
        assert.deepEqual(await answer, { Status: 0, Data: cancelled, Error: '' }, method)
      }
    }
  } finally {
    await stopProgram(p, [() => page.close()])
  }
})

// The secret of the program's address (in its fragment).
const tokenOf = (url) => url.match(/token=([0-9a-f]{64})/)[1]

// Whether a WebSocket handshake to the program with these headers (and query) is accepted. The
// Origin is forged to the program's own: the browser is not the only client there is.
function socketOpens(origin, headers = {}, query = '') {
  return new Promise((resolve) => {
    const req = request(`${origin}/_tovrax/ws${query}`, {
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'), Origin: origin, ...headers },
    })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve(true)
    })
    req.on('response', (res) => {
      res.resume()
      resolve(false)
    })
    req.on('error', () => resolve(false))
    req.end()
  })
}

test('nothing but the page itself is served or callable without the token', { timeout: 120000 }, async () => {
  const p = await startProgram(noDaemon)
  try {
    const origin = new URL(p.url).origin
    const token = tokenOf(p.url)
    // The page's own code holds nothing of the user's: it loads without the token. Its address
    // names the token only in the fragment, which the browser never sends.
    assert.equal(new URL(p.url).search, '')
    assert.equal((await fetch(origin + '/')).status, 200)
    assert.match((await fetch(origin + '/')).headers.get('content-security-policy'), /script-src 'self'/)
    for (const path of ['/etc/passwd', '/_appicon/com.apple.mobilesafari.png', `/etc/passwd?token=${'0'.repeat(64)}`]) {
      const r = await fetch(origin + path)
      assert.equal(r.status, 403, path)
      assert.equal(r.headers.get('set-cookie'), null, path)
    }
    // With the token: no local file outside the data folder.
    const passwd = await fetch(`${origin}/etc/passwd?token=${token}`)
    assert.equal(passwd.status, 400)
    assert.doesNotMatch(await passwd.text(), /root:/)
    // The socket wants the token and the page's own origin.
    assert.equal(await socketOpens(origin), false)
    assert.equal(await socketOpens(origin, { Origin: 'http://127.0.0.1:1' }, `?token=${token}`), false)
    assert.equal(await socketOpens(origin, {}, `?token=${token}`), true)
    // The WebSocket refuses a tab of another origin, with the token or without it.
    const page = await browser.newPage()
    try {
      await page.goto('about:blank')
      const ws = origin.replace('http', 'ws') + '/_tovrax/ws'
      for (const target of [ws, ws + '?token=' + token]) {
        const answered = await page.evaluate(
          (url) =>
            new Promise((resolve) => {
              const s = new WebSocket(url)
              s.onopen = () => s.send('c' + JSON.stringify({ id: 3, args: [], callbackID: '3-1' }))
              s.onmessage = () => resolve(true)
              s.onclose = () => resolve(false)
              setTimeout(() => resolve(false), 3000)
            }),
          target,
        )
        assert.equal(answered, false, target)
      }
    } finally {
      await page.close()
    }
  } finally {
    await stopProgram(p)
  }
})

test('the token reaches no other server on 127.0.0.1, and the page goes on working', { timeout: 120000 }, async () => {
  const p = await startProgram(noDaemon)
  const seen = []
  const other = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers })
    res.setHeader('Content-Type', 'text/html')
    res.end('<!doctype html><title>another server</title><p>another server</p>')
  })
  await new Promise((r) => other.listen(0, '127.0.0.1', r))
  const elsewhere = `http://127.0.0.1:${other.address().port}`
  const context = await browser.newContext()
  try {
    const origin = new URL(p.url).origin
    const token = tokenOf(p.url)
    const page = await context.newPage()
    await page.goto(p.url)
    await page.waitForFunction(() => window.go?.app)
    assert.equal((await page.evaluate(() => window.go.app.WriteClipboard('before'))).Status, 0)
    // The address bar no longer shows the secret.
    assert.doesNotMatch(page.url(), /token/)
    // The browser that holds the page visits the other server: from the page (a request and a
    // picture), in a new tab, and from a second tab of the program that leaves for it.
    await page.evaluate((u) => {
      fetch(`${u}/fetched`, { credentials: 'include', mode: 'no-cors' }).catch(() => {})
      const img = new Image()
      img.src = `${u}/picture.png`
    }, elsewhere)
    const tab = await context.newPage()
    await tab.goto(`${elsewhere}/tab`)
    await tab.close()
    const leaving = await context.newPage()
    await leaving.goto(p.url)
    await leaving.waitForFunction(() => window.go?.app)
    await leaving.evaluate((u) => location.assign(`${u}/followed`), elsewhere)
    await leaving.waitForURL(`${elsewhere}/followed`)
    await leaving.close()
    // (The page's own policy keeps its request and picture from leaving; the tabs go.)
    await waitFor('the visits', () => ['/tab', '/followed'].every((u) => seen.some((s) => s.url === u)))
    // Nothing it received is or holds the token, and nothing it received opens the socket.
    const received = JSON.stringify(seen)
    assert.ok(!received.includes(token), received)
    const candidates = [...new Set(received.match(/[0-9a-f]{64}/g) ?? [])]
    for (const s of seen) {
      const replayed = { ...(s.headers.cookie ? { Cookie: s.headers.cookie } : {}), ...(s.headers.referer ? { Referer: s.headers.referer } : {}) }
      assert.equal(await socketOpens(origin, replayed), false, JSON.stringify(s))
      for (const c of candidates) assert.equal(await socketOpens(origin, replayed, `?token=${c}`), false)
    }
    // The page still works: calls, and a picture of the data folder.
    assert.equal((await page.evaluate(() => window.go.app.WriteClipboard('after'))).Status, 0)
    const dataDir = await waitFor('the data folder', () => page.locator('[data-test=data-dir]').inputValue())
    await page.locator('[data-test=save-settings]').click()
    mkdirSync(join(dataDir, 'shots'), { recursive: true })
    const picture = join(dataDir, 'shots', 'dot.png')
    writeFileSync(picture, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64'))
    const shown = await page.evaluate(async (path) => {
      const img = new Image()
      img.src = `${encodeURI(path)}?token=${sessionStorage.getItem('tovrax.token')}`
      await img.decode().catch(() => {})
      return img.naturalWidth
    }, picture)
    assert.equal(shown, 1)
  } finally {
    await context.close()
    other.close()
    await stopProgram(p)
  }
})

test('local files are pictures, sounds or downloads, never pages, and can be read in parts', { timeout: 120000 }, async () => {
  const p = await startProgram(noDaemon)
  const page = await browser.newPage()
  try {
    await page.goto(p.url)
    const dataDir = await waitFor('the data folder', () => page.locator('[data-test=data-dir]').inputValue())
    await page.locator('[data-test=save-settings]').click()
    mkdirSync(join(dataDir, 'backup'), { recursive: true })
    const html = join(dataDir, 'backup', 'note.html')
    writeFileSync(html, '<html><script>window.go.app.WriteClipboard("owned")</script></html>')
    const sound = join(dataDir, 'backup', 'voice.mp3')
    const bytes = Buffer.concat([Buffer.from('ID3\x03\x00'), randomBytes(5000)])
    writeFileSync(sound, bytes)
    const served = { url: p.url, token: tokenOf(p.url) }
    const r = await fetch(fileUrl(served, html))
    assert.equal(r.status, 200)
    assert.equal(r.headers.get('content-type'), 'application/octet-stream')
    assert.equal(r.headers.get('content-disposition'), 'attachment')
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff')
    assert.equal(r.headers.get('content-security-policy'), 'sandbox')
    const part = await fetch(fileUrl(served, sound), { headers: { Range: 'bytes=100-199' } })
    assert.equal(part.status, 206)
    assert.equal(part.headers.get('content-type'), 'audio/mpeg')
    assert.equal(part.headers.get('content-range'), `bytes 100-199/${bytes.length}`)
    assert.deepEqual(Buffer.from(await part.arrayBuffer()), bytes.subarray(100, 200))
  } finally {
    await stopProgram(p, [() => page.close()])
  }
})

test('the close button ends the program; the page then says so and takes no clicks; no window buttons that do nothing', { timeout: 180000 }, async () => {
  for (const [lang, ended] of [
    ['en-US', 'Tovrax has ended. This page no longer works; you can close it.'],
    ['zh-CN', '托瓦已退出，此页面已不可用，可以关闭。'],
  ]) {
    const p = await startProgram(noDaemon)
    const page = await browser.newPage({ viewport: { width: 960, height: 700 } })
    try {
      await page.goto(p.url)
      await page.locator('[data-test=settings-dialog]').waitFor()
      await page.locator(`.titlebar [data-lang=${lang}]`).click()
      // A browser tab has no window to minimise or maximise: only the close button is shown.
      assert.equal(await page.locator('.window-buttons .win').count(), 1)
      assert.equal(await page.locator('[data-test=window-minimise], [data-test=window-maximise]').count(), 0)
      const exited = new Promise((r) => p.child.once('exit', (code) => r(code)))
      await page.locator('[data-test=window-close]').click()
      assert.equal(await exited, 0)
      const notice = page.locator('[data-test=program-ended]')
      await notice.waitFor()
      assert.equal((await notice.textContent()).trim(), ended)
      // What is under the notice takes no clicks.
      const box = await page.locator('.nav-item[data-section=apps]').boundingBox()
      const hit = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('[data-test=program-ended]'), [box.x + box.width / 2, box.y + box.height / 2])
      assert.ok(hit, 'the notice covers the page')
      assert.equal(await page.locator('#app').getAttribute('inert'), '')
      await page.screenshot({ path: join(outputDir, `browser-ended-${lang}.png`) })
      if (lang === 'zh-CN') await assertChineseDrawn(page, ['[data-test=program-ended] div'])
    } finally {
      await stopProgram(p, [() => page.close()])
    }
  }
})
