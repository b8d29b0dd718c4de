// The device section of the real program against the device simulator: two devices listed (USB
// first), a simulated attach and detach followed live, one device selected and its details page
// filled with what the simulator served, one value from each card in both languages. Then the
// simulator is killed and a new one started on the same socket: the page shows the daemon missing
// and no usable device, then the devices again. A device that leaves its baseband keys out shows
// no baseband card. Leaves screenshots of the details page and of both daemon states in both
// languages.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, waitFor, stopChild, devicesim, startSimulator as startSimulatorWith,
  passSettings, session as sessionWith } from './helpers.mjs'

// Two attached devices (the network one named first) and a third one not yet attached.
const devices = [
  'udid=00008110-000A1B2C3D4E5F60,name=Alice iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LALICE01,conn=USB',
  'udid=00008020-00112233445566AA,name=Aaron iPad,type=iPad13,8,version=16.1,build=20B82,serial=DMPAARON02,conn=Network',
  'udid=00008101-00FEEDFACE000001,name=Carol iPhone,type=iPhone13,2,version=15.7,build=19H12,serial=C39CAROL03,conn=USB,attached=false',
]

const startSimulator = (work) => startSimulatorWith(devices, work)

// A session with these devices and calls traced into the program's output (printed on failure).
const session = (name, body) => sessionWith(browser, name, { devices, env: { TOVRAX_TRACE_CALLS: '1' } }, body)

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

// The details' cards and their rows on the page shown.
let page
const card = (id) => page.locator(`[data-test=detail-card][data-card=${id}]`)
const row = (cardId, key) => card(cardId).locator(`dd[data-key="${key}"] .val`)
const value = async (cardId, key) => (await row(cardId, key).textContent()).trim()
const cardIds = () => page.locator('[data-test=detail-card]').evaluateAll((els) => els.map((e) => e.dataset.card))

// One value the simulator sent from each card, with its label, in the language shown.
async function readCards(lang) {
  const zh = lang === 'zh-CN'
  const labelled = async (cardId, key, label, text) => {
    assert.equal(await value(cardId, key), text, `${cardId} ${key}`)
    assert.equal((await card(cardId).locator(`dt[data-key="${key}"]`).textContent()).trim(), label)
  }
  assert.deepEqual(await cardIds(), ['identity', 'time', 'hardware', 'battery', 'storage', 'network', 'cellular', 'baseband'])
  await labelled('identity', 'TrustedHostAttached', zh ? '已连接受信任的电脑' : 'Attached to a trusted computer', zh ? '是' : 'Yes')
  await labelled('time', 'TimeZone', zh ? '时区' : 'Time zone', 'Asia/Shanghai')
  // The device's clock in the page's date form.
  assert.match(await value('time', 'TimeIntervalSince1970'), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/)
  await labelled('hardware', 'BoardId', zh ? '主板 ID' : 'Board ID', '14')
  // The board's note beside its serial: no vendor is known for boards, the date is.
  await card('hardware').locator('[data-part=board]', { hasText: '2021-06-03' }).waitFor()
  // Bytes: text where they hold text, hex otherwise.
  assert.equal(await value('hardware', 'nvram:usbcfwflasherResult'), 'No errors')
  assert.equal(await value('hardware', 'BackCameraModuleSerialNumString'), 'DN81234F1AB2C3D')
  assert.equal(await value('hardware', 'nvram:fm-spstatus'), '00 9C 1F E2')
  await labelled('battery', 'AdapterDetailsWatts', zh ? '充电器功率' : 'Charger power', '20 W')
  await labelled('battery', 'ExternalConnected', zh ? '已连接电源' : 'Power connected', zh ? '是' : 'Yes')
  await labelled('storage', 'NANDInfo.vendor', zh ? '存储芯片厂商' : 'Storage chip vendor', 'KIOXIA')
  await labelled('network', 'EthernetAddress', zh ? '以太网地址' : 'Ethernet address', 'a4:c3:37:12:34:58')
  await labelled('cellular', 'SIMStatus', zh ? 'SIM 卡状态' : 'SIM status', 'kCTSIMSupportSIMStatusReady')
  await labelled('cellular', 'IntegratedCircuitCardIdentity', 'ICCID', '89860012345678901234')
  await labelled('cellular', 'SIM1IsEmbedded', zh ? 'SIM 1 为 eSIM' : 'SIM 1 is an eSIM', zh ? '否' : 'No')
  await labelled('baseband', 'BasebandVersion', zh ? '基带版本' : 'Baseband version', '2.52.01')
  assert.equal(await value('baseband', 'BasebandSerialNumber'), '4E 3A 1C 02')
}

test('device section: list, attach and detach, selection and details', { timeout: 150000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session('device', async ({ sim, program: p, page: shown }) => {
    page = shown
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    // A fresh home asks for the data folder first.
    await passSettings(page)

    const names = page.locator('[data-test=device-item] [data-test=device-name]')
    // Two devices, the USB one first although the network one sorts first by name.
    await waitFor('two devices', async () => (await names.count()) === 2)
    assert.deepEqual(await names.allTextContents(), ['Alice iPhone', 'Aaron iPad'])

    // The USB device was selected by itself and its details came.
    const details = page.locator('[data-test=device-details]')
    await details.waitFor()
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor()

    // Attach: the list follows without a reload.
    await sim.command('attach 00008101-00FEEDFACE000001')
    await waitFor('three devices', async () => (await names.count()) === 3, 15000)
    assert.deepEqual(await names.allTextContents(), ['Alice iPhone', 'Carol iPhone', 'Aaron iPad'])
    // Detach of another device.
    await sim.command('detach 00008101-00FEEDFACE000001')
    await waitFor('two devices again', async () => (await names.count()) === 2, 15000)
    assert.deepEqual(await names.allTextContents(), ['Alice iPhone', 'Aaron iPad'])

    // Select the network iPad: its details replace the iPhone's.
    await page.locator('[data-test=device-item][data-udid="00008020-00112233445566AA"]').click()
    await page.locator('[data-test=detail-name]', { hasText: 'Aaron iPad' }).waitFor({ timeout: 30000 })
    // Then the iPhone again, whose values are checked.
    await page.locator('[data-test=device-item][data-udid="00008110-000A1B2C3D4E5F60"]').click()
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    assert.equal(await value('identity', 'ProductType'), 'iPhone14,2')
    assert.match(await page.locator('[data-test=detail-model]').textContent(), /iPhone 13 Pro/)
    assert.equal(await value('hardware', 'ChipName'), 'A15 Bionic')
    assert.equal(await value('hardware', 'RAM'), '6 GB')
    assert.equal(await value('identity', 'SerialNumber'), 'F2LALICE01')
    assert.match(await page.locator('[data-test=detail-version]').textContent(), /16\.4\.1/)
    // The simulator's battery: 2950 of 3227 mAh, 412 cycles; its serial decodes to a vendor.
    assert.equal(await page.locator('[data-test=battery-health]').textContent(), '91%')
    assert.equal(await value('battery', 'CycleCount'), '412')
    await card('battery').locator('[data-part=battery]', { hasText: 'Desay (Huizhou)' }).waitFor()
    // The developer services add the CPU count and the network interfaces.
    await card('hardware').locator('dd[data-key=numberOfCpus]', { hasText: /^\s*6\s*$/ }).waitFor({ timeout: 30000 })
    await page.locator('[data-test=detail-interface]').first().waitFor({ timeout: 30000 })
    assert.deepEqual(await page.locator('[data-test=detail-interface]').allTextContents(), ['en0', 'pdp_ip0'])
    assert.match(await page.locator('[data-test=detail-interfaces]').textContent(), /Wi-Fi.*Cellular/)
    await readCards('en-US')
    // With a device attached and selected the daemon card does not ask to attach one; sizes read
    // in the page's one form.
    const daemon = page.locator('[data-test=daemon-status]')
    await daemon.filter({ hasText: 'A device is attached and selected; its details are below.' }).waitFor()
    assert.doesNotMatch(await daemon.textContent(), /Attach an iPhone/)
    assert.match(await value('storage', 'TotalSpace'), /^\d+\.\d [kMGT]B$/)
    // No raw error text anywhere on the page.
    assert.doesNotMatch(await page.locator('body').textContent(), /lockdown:|usbmux|i\/o timeout|EOF/)

    // The top, the hardware and battery cards, and the foot of the page.
    const shoot = async (suffix) => {
      await page.screenshot({ path: join(outputDir, `device-details${suffix}.png`), fullPage: true })
      await card('hardware').evaluate((el) => el.scrollIntoView())
      await page.screenshot({ path: join(outputDir, `device-details-hardware${suffix}.png`) })
      await card('battery').evaluate((el) => el.scrollIntoView())
      await page.screenshot({ path: join(outputDir, `device-details-battery${suffix}.png`) })
      await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight))
      await page.screenshot({ path: join(outputDir, `device-details-lower${suffix}.png`) })
      await page.locator('.content').evaluate((el) => el.scrollTo(0, 0))
    }
    await shoot('')
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await card('battery').locator('h3', { hasText: '电池' }).waitFor()
    await page.locator('[data-test=detail-interfaces] h3', { hasText: '网络接口' }).waitFor()
    await readCards('zh-CN')
    assert.ok(await page.locator('.content').evaluate((el) => el.scrollWidth <= el.clientWidth + 1))
    await daemon.filter({ hasText: '设备已连接并选中，详细信息见下方。' }).waitFor()
    await shoot('-zh')
  })
})

test('device section: the daemon goes away and comes back', { timeout: 150000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session('device-daemon', async (run) => {
    const { program: p, page } = run
    const card = page.locator('[data-test=daemon-status]')
    const items = page.locator('[data-test=device-item]')
    const usable = page.locator('[data-test=device-item]:not([disabled])')
    const details = page.locator('[data-test=device-details]')
    // Both languages of one state, with the same checks in each.
    const shoot = async (name, zhCheck) => {
      await page.screenshot({ path: join(outputDir, `${name}.png`), fullPage: true })
      await page.locator('.titlebar [data-lang=zh-CN]').click()
      await zhCheck()
      await page.screenshot({ path: join(outputDir, `${name}-zh.png`), fullPage: true })
      await page.locator('.titlebar [data-lang=en-US]').click()
      await page.locator('.nav-item[data-section=device]', { hasText: 'Device' }).waitFor()
    }
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    await passSettings(page)
    await card.filter({ hasText: 'Apple device service is running' }).waitFor()
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    await waitFor('two usable devices', async () => (await usable.count()) === 2)

    // Killed, not stopped: the daemon just vanishes. Within a few seconds the card says so and
    // nothing listed can be chosen; the details give way to the notice.
    run.sim.child.kill('SIGKILL')
    await card.filter({ hasText: 'Apple device service is not running' }).waitFor({ timeout: 15000 })
    assert.equal(await usable.count(), 0)
    assert.equal(await items.count(), 2, 'the devices stay listed, greyed')
    assert.equal(await details.count(), 0)
    await page.locator('[data-test=device-unavailable]').waitFor()
    await items.first().click({ force: true })
    assert.equal(await details.count(), 0, 'a greyed device cannot be selected')
    // While it is missing the page asks the desktop service's daemon check again by itself.
    const checks = () => p.output().split('call DesktopService.CheckDirve answered').length - 1
    const before = checks()
    await waitFor('the daemon to be checked again', () => checks() >= before + 2, 15000)
    assert.doesNotMatch(await page.locator('body').textContent(), /lockdown:|usbmuxd?:|i\/o timeout|EOF|connection refused|ECONNREFUSED/i)
    await shoot('device-daemon-gone', async () => {
      await card.filter({ hasText: '苹果设备服务未运行' }).waitFor()
      await page.locator('[data-test=device-unavailable]', { hasText: '无法连接苹果设备服务' }).waitFor()
    })

    // A new daemon on the same socket: the page finds it by itself, lists the devices again and
    // the selection rule picks the same USB device, whose details are read afresh.
    await stopChild(run.sim.child)
    run.sim = await startSimulator(run.sim.work)
    await card.filter({ hasText: 'Apple device service is running' }).waitFor({ timeout: 20000 })
    await waitFor('two usable devices again', async () => (await usable.count()) === 2, 20000)
    await page.locator('[data-test=detail-name]', { hasText: 'Alice iPhone' }).waitFor({ timeout: 30000 })
    assert.equal(await page.locator('[data-test=device-unavailable]').count(), 0)
    assert.equal(await page.locator('[data-test=device-item].active').getAttribute('data-udid'), '00008110-000A1B2C3D4E5F60')
    await shoot('device-daemon-back', async () => {
      await card.filter({ hasText: '苹果设备服务运行正常' }).waitFor()
      await page.locator('[data-test=detail-card][data-card=battery] h3', { hasText: '电池' }).waitFor()
    })
  })
})

test('device section: a card whose keys the device does not send is left out', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  // A device without a baseband's answers, and without a second SIM's number.
  const quiet = ['udid=00008110-000A1B2C3D4E5F61,name=Quiet iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LQUIET01,conn=USB,omit=Baseband*,kCTPostponement*,PhoneNumber2']
  await sessionWith(browser, 'device-omitted', { devices: quiet }, async ({ program: p, page: shown }) => {
    page = shown
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Quiet iPhone' }).waitFor({ timeout: 30000 })
    for (const [lang, cellular] of [['en-US', 'Cellular and SIM'], ['zh-CN', '蜂窝网络与 SIM 卡']]) {
      await page.locator(`.titlebar [data-lang=${lang}]`).click()
      await card('cellular').locator('h3', { hasText: cellular }).waitFor()
      assert.deepEqual(await cardIds(), ['identity', 'time', 'hardware', 'battery', 'storage', 'network', 'cellular'])
      assert.equal(await card('cellular').locator('dd[data-key=PhoneNumber2]').count(), 0)
      assert.equal(await value('cellular', 'SIMStatus'), 'kCTSIMSupportSIMStatusReady')
      assert.doesNotMatch(await page.locator('[data-test=device-details]').textContent(), /Baseband|基带/)
      await page.screenshot({ path: join(outputDir, `device-details-omitted${lang === 'zh-CN' ? '-zh' : ''}.png`), fullPage: true })
    }
  })
})

test('device section: storage from the disk usage when the file service fails; a die id beyond exact numbers keeps its digits', { timeout: 120000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  // The file service hangs up: the details have none of its sizes, only the device's disk usage
  // (128 GB, 41.2 GB of data space available). The simulator's die id is 68084868553483927, above
  // 2^53, where a number of the page would read 68084868553483930.
  const noFiles = ['udid=00008110-000A1B2C3D4E5F62,name=Nofs iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LNOFS001,conn=USB,afc=fail']
  await sessionWith(browser, 'device-no-file-service', { devices: noFiles }, async ({ program: p, page: shown }) => {
    page = shown
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    await passSettings(page)
    await page.locator('[data-test=detail-name]', { hasText: 'Nofs iPhone' }).waitFor({ timeout: 30000 })
    for (const [lang, title] of [['en-US', 'Storage'], ['zh-CN', '存储']]) {
      await page.locator(`.titlebar [data-lang=${lang}]`).click()
      await card('storage').locator('h3', { hasText: title }).waitFor()
      assert.equal(await value('storage', 'TotalSpace'), '128.0 GB')
      assert.equal(await value('storage', 'FreeSpace'), '41.2 GB')
      assert.equal(await value('storage', 'UsedSpace'), '86.8 GB')
      assert.ok(await card('storage').locator('.bar-fill').count(), 'the share in use is drawn')
      assert.equal(await value('hardware', 'DieID'), '68084868553483927')
      await card('storage').evaluate((el) => el.scrollIntoView())
      await page.screenshot({ path: join(outputDir, `device-details-no-file-service${lang === 'zh-CN' ? '-zh' : ''}.png`) })
    }
  })
})
