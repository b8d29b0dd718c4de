// The backup-data section of the real program against the device simulator, at 960 px in both
// languages: the sample phone's record listed for the selected device and its views opened.
// Leaves test-output/backupdata-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { build, outputDir, chromiumPath, chromiumFlags, devicesim, passSettings, session, dataFolder, sampleUdid as udid, sampleDevices as devices, sampletree, fitsWidth } from './helpers.mjs'


let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

async function openSection(page, id) {
  await page.locator(`.nav-item[data-section=${id}]`).click()
  await page.locator(`[data-section-view=${id}]`).waitFor()
}

test('backup-data section: the sample phone\'s record is listed and its views open in both languages', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'backupdata-record', { devices }, async ({ program: p, page }) => {
    await page.setViewportSize({ width: 960, height: 800 })
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })

    await openSection(page, 'backupdata')
    const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
    await record.waitFor()
    await record.locator('button.record').click()
    await page.locator('[data-test=backupdata-view-item][data-view=contacts]').click()
    await page.locator('[data-test=backupdata-view][data-view=contacts]').waitFor()
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backupdata-record.png'), fullPage: true })
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=backupdata-view-item][data-view=contacts]', { hasText: '通讯录' }).waitFor()
    assert.ok(await fitsWidth(page))
    await page.screenshot({ path: join(outputDir, 'backupdata-record-zh.png'), fullPage: true })
  })
})
