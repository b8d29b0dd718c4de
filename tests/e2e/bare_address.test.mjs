// A tab opened on the program's bare address (a bookmark, without the key its own link carries):
// the program refuses the tab's socket, and the tab says that the address needs the program's
// link, not that the program has ended, with nothing of the page behind it; it takes no clicks. Both languages at 960 px. Leaves
// test-output/bare-address-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, startProgram, cleanUp, assertChineseDrawn } from './helpers.mjs'

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('the bare address without the key says it needs the program\'s link', { timeout: 120000 }, async () => {
  const records = mkdtempSync(join(tmpdir(), 'tovrax-bare-'))
  const p = await startProgram({ address: 'unix:///nonexistent/tovrax-test/usbmuxd', records })
  try {
    for (const [locale, lang, text] of [
      ['en-US', 'en-US', "This address works only through Tovrax's own link, which carries the page's key: open the link Tovrax opens or prints when it starts."],
      ['zh-CN', 'zh-CN', '此地址只能通过托瓦自己的链接使用（链接中带有页面的密钥）：请打开托瓦启动时打开或打印的链接。'],
    ]) {
      // A fresh context: nothing kept from an earlier tab of this run, the browser's own language.
      const context = await browser.newContext({ locale, viewport: { width: 960, height: 700 } })
      const page = await context.newPage()
      try {
        await page.goto(new URL(p.url).origin + '/')
        const notice = page.locator('[data-test=program-ended]')
        await notice.waitFor({ timeout: 20000 })
        assert.equal(await notice.getAttribute('data-reason'), 'refused')
        assert.equal((await notice.textContent()).trim(), text)
        assert.equal(await page.locator('#app').getAttribute('inert'), '')
        // Only the explanation: nothing of the page that never worked is drawn behind it (the
        // settings dialog its failed calls would ask for, a device error), also once those calls end.
        await page.waitForTimeout(1500)
        assert.equal(await page.locator('#app').evaluate((el) => el.childElementCount), 0, 'nothing drawn in the page')
        assert.equal(await page.locator('[data-test=settings-dialog], [data-test=error-dialog], .frame').count(), 0)
        assert.equal(p.child.exitCode, null, 'the program still runs')
        await page.screenshot({ path: join(outputDir, `bare-address-${lang}.png`) })
        if (lang === 'zh-CN') await assertChineseDrawn(page, ['[data-test=program-ended] div'])
      } finally {
        await context.close()
      }
    }
  } finally {
    await cleanUp({ children: [p.child], folders: [p.work, records] })
  }
})
