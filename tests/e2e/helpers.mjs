// What the end-to-end tests share: where the build and the browser are, polling, and stopping a
// child process.
import { mkdirSync } from 'node:fs'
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

// TERM, then KILL when the process has not ended within 20 s.
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return
  const ended = new Promise((r) => child.once('exit', r))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 20000)
  await ended
  clearTimeout(timer)
}
