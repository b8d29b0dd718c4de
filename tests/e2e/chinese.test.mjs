// Every section of the real program in Chinese, against the device simulator and the sample
// phone's record: no English word a user reads is left on the page unless it is data (names,
// paths, numbers, units, file types). What counts as data: the words the simulator and the sample
// phone themselves hold (their string literals), the names of products and formats, and tokens that
// are paths, file names, identifiers or numbers. Leaves test-output/chinese-*.png.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { outputDir, chromiumPath, chromiumFlags, devicesim, dataFolder, methodId, passSettings, routeCalls, session, sampleUdid as udid, sampleDevices, sampletree } from './helpers.mjs'
import { writeProcessRecording } from './recordings.mjs'
import { catalogueReason } from './sampleviews.mjs'

const root = join(import.meta.dirname, '..', '..')
const sections = ['device', 'apps', 'files', 'console', 'crash', 'screenshots', 'location', 'profiles', 'monitor', 'powerlog', 'backups', 'backupdata']

// Names of products, services and formats, units and the page's own brand: the same in both
// languages; and the health database's table names, which its table view lists as they are.
const names = new Set(`iPhone iPad iPod iOS iPadOS Apple Watch TV Vision Mac USB Wi Fi CPU GPU FPS PID ID IDs UDID ECID
  MiB KiB kB KB MB GB TB PB ms Hz ppi mAh mA mV V W mW nm UTC GMT JSON HTML CSV Excel vCard SQL TXT ICS ipa IPA PNG JPEG
  JPG HEIC MOV MP MP3 MP4 WAV M4A AAC SILK PDF XML Safari WeChat WhatsApp Tovrax App Store FaceTime iCloud Siri Face Touch
  Bluetooth HomeKit AirDrop Live Photo Photos REM DER IOS SpringBoard launchd usbmuxd English OLED LCD ProMotion Retina
  NAND DRAM SoC SIM eSIM IMEI MEID ICCID MAC BT LTE NFC LiDAR Pro Max mini Plus Ultra SE GPS Bionic iCalendar
  NVRAM PRI SKU SiDP lx
  sources`.split(/\s+/).filter(Boolean))
// Names the device gives things and the page quotes as they are: the power log's debug profile.
for (const w of 'System Debug Profile'.split(' ')) names.add(w)

// The words the simulated devices and the sample phone carry: string literals of their sources.
function dataWords() {
  const words = new Set()
  const walk = (dir) => {
    for (const e of readdirSync(dir)) {
      const p = join(dir, e)
      if (statSync(p).isDirectory()) walk(p)
      else if (/\.(cpp|h|sql)$/.test(e)) {
        // (SQL comments carry apostrophes of their own.)
        const text = readFileSync(p, 'utf8').replace(e.endsWith('.sql') ? /--[^\n]*/g : /$^/, '')
        const literals = e.endsWith('.sql') ? text.match(/'(?:[^']|'')*'/g) : text.match(/"(?:[^"\\\n]|\\.)*"/g)
        for (const l of literals ?? []) for (const w of l.match(/[A-Za-z]+/g) ?? []) words.add(w)
      }
    }
  }
  for (const d of ['tests/fakes', 'tools/devicesim', 'tools/sampletree']) if (existsSync(join(root, d))) walk(join(root, d))
  return words
}
const data = dataWords()

// The English words on the page that are not data, with where they stand.
async function englishWords(page) {
  const texts = await page.evaluate(() => {
    const out = []
    const visible = (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length)
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement
      if (!el || !visible(el) || el.closest('script, style, pre.cs-text, .con-view, input, textarea')) continue
      const t = n.textContent.trim()
      if (t) out.push(t)
    }
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (!visible(el)) continue
      for (const a of ['placeholder', 'title', 'aria-label']) if (el.getAttribute(a)) out.push(el.getAttribute(a))
    }
    return out
  })
  const found = []
  for (const text of texts) {
    for (const token of text.split(/[\s,;:()（）、，：；「」“”"'·|\[\]{}<>=+*…–—]+/)) {
      // Paths, file names, identifiers ("stepCount"), addresses, versions and numbers are data.
      if (!token || /[/\\@.#_$]|\d/.test(token) || /^[a-z]+[A-Z][A-Za-z]*$/.test(token)) continue
      for (const w of token.match(/[A-Za-z]+/g) ?? []) {
        if (w.length < 2 || names.has(w) || data.has(w)) continue
        found.push(`${w} (in "${text.slice(0, 80)}")`)
      }
    }
  }
  return [...new Set(found)]
}

// A data type is called the same in the navigation and in the record's contents (whose Safari
// entries are the parts of the one Safari view).
async function sameNames(page, messages) {
  const nav = (v) => page.locator(`[data-test=backupdata-view-item][data-view=${v}]`).textContent()
  const listed = (t) => page.locator(`[data-test=contents-type][data-type=${t}] .open`).textContent()
  await page.locator('[data-test=contents-type][data-type=sms]').waitFor({ timeout: 20000 })
  assert.equal((await nav('sms')).trim(), messages)
  assert.equal((await listed('sms')).trim(), messages)
  assert.equal((await nav('safari')).trim(), 'Safari')
  assert.match((await listed('safari')).trim(), /^Safari /)
}

let browser
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags })
})
after(async () => {
  await browser?.close()
})

test('Chinese page: every section and every backup-data view without English words that are not data', { timeout: 400000, skip: !existsSync(devicesim) && 'tools/devicesim is not built' }, async () => {
  await session(browser, 'chinese', { devices: sampleDevices }, async ({ program: p, page }) => {
    const problems = []
    const check = async (where) => {
      for (const w of await englishWords(page)) problems.push(`${where}: ${w}`)
    }
    const shot = (name) => page.screenshot({ path: join(outputDir, `chinese-${name}.png`), fullPage: true })
    // The calls the test answers where a failure is walked (the computer's dialogs: a file the
    // device refuses as a profile, a save dialog that cannot be shown; failed reads): an answer, or
    // a function of the call's arguments giving one (nothing: the call goes through). Every other
    // call goes through.
    const local = mkdtempSync(join(tmpdir(), 'tovrax-chinese-'))
    const broken = join(local, 'broken.mobileconfig')
    writeFileSync(broken, 'not a profile\n')
    const recording = join(local, 'monitor-1700000004.json')
    writeProcessRecording(recording)
    const answers = new Map()
    await routeCalls(page, {
      onCall: (call) => {
        const a = answers.get(call.id)
        return typeof a === 'function' ? a(call.args) : a
      },
    })
    // A failure whose Data is a text of the backend's catalogues, shown in the page's language.
    const failed = (text) => ({ Status: 1, Data: text, Error: 'raw detail' })
    // The monitor's process list does not start (its system listener does).
    const processList = methodId('MonitorService.StartSystemMonitorListener')
    // The failure box `box` (showing) offers "重试" (`retry`) and reads with no English word; then
    // the call `method` goes through again and the retry takes the box away.
    const retried = async (where, name, box, retry, method) => {
      await box.locator(retry, { hasText: '重试' }).waitFor()
      await check(where)
      await shot(name)
      answers.delete(method)
      await box.locator(retry).click()
      await box.waitFor({ state: 'detached', timeout: 30000 })
    }
    answers.set(processList, (args) => (args[0] === false ? failed('开发者服务尚未就绪，请稍后再试。') : undefined))
    const drop = (paths) => page.evaluate((ps) => window._tovrax.event(JSON.stringify({ name: 'tovrax:file-drop', data: [40, 40, ps] })), paths)
    await page.setViewportSize({ width: 960, height: 900 })
    await page.goto(p.url)
    const dataDir = await dataFolder(page)
    execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', udid])
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await check('settings dialog')
    await page.locator('.titlebar [data-lang=en-US]').click()
    // Saved in English, the notice reads in Chinese once the page is.
    await passSettings(page)
    await page.locator('.titlebar [data-lang=zh-CN]').click()
    await page.locator('[data-test=notice]', { hasText: '设置已保存' }).waitFor({ timeout: 2500 })
    await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
    // The update check says what it does; Escape closes the settings dialog.
    assert.match(await page.locator('[data-test=version]').textContent(), /^\s*检查更新 · 版本 \d+\s*$/)
    await page.locator('.titlebar [data-test=open-settings]').click()
    await page.locator('[data-test=settings-dialog]').waitFor()
    await page.keyboard.press('Escape')
    await page.locator('[data-test=settings-dialog]').waitFor({ state: 'detached' })

    for (const id of sections) {
      await page.locator(`.nav-item[data-section=${id}]`).click()
      await page.locator(`[data-section-view=${id}]`).waitFor()
      // Each section's first answers: its lists and details.
      await page.waitForLoadState('networkidle').catch(() => {})
      await page.waitForTimeout(2500)
      await check(id)
      await shot(id)
    }

    // Failures and drops the device sections tell in words of their own.
    const open = async (id) => {
      await page.locator(`.nav-item[data-section=${id}]`).click()
      await page.locator(`[data-section-view=${id}]`).waitFor()
    }
    // The monitor's process list: its reason and a retry, which lists the processes.
    await open('monitor')
    const watchFailed = page.locator('[data-test=monitor-processes-failed]', { hasText: '无法读取进程：开发者服务尚未就绪，请稍后再试。' })
    await watchFailed.waitFor({ timeout: 30000 })
    await retried('monitor: the process list failed', 'monitor-processes-failed', watchFailed, '[data-test=monitor-processes-retry]', processList)
    await open('profiles')
    answers.set(methodId('DesktopService.OpenFileDialog'), { Status: 0, Data: broken, Error: '' })
    await page.locator('[data-test=profile-install]').click()
    await page.locator('[data-test=profile-message]', { hasText: '设备拒绝安装该描述文件' }).waitFor({ timeout: 30000 })
    await check('profiles: a refused profile')
    await open('console')
    answers.set(methodId('DesktopService.SaveFile'), { Status: 1, Data: '', Error: 'no display' })
    await page.locator('[data-test=console-export]').click()
    await page.locator('[data-test=console-message]', { hasText: '无法打开保存对话框' }).waitFor()
    await check('console: a failed save dialog')
    answers.clear()
    await open('files')
    await page.locator('[data-test=files-tab-system]').click()
    await drop([broken])
    await page.locator('[data-test=notice]', { hasText: '拖入的文件未上传' }).waitFor()
    await check('files: a drop on system files')
    await page.locator('[data-test=files-tab-user]').click()
    await open('device')
    await drop([join(local, 'notes.txt')])
    await page.locator('[data-test=notice]', { hasText: '未处理 notes.txt' }).waitFor()
    await check('device: a dropped file nothing is done with')
    await shot('drops')

    // Apps: the other tabs and the details of an app.
    await page.locator('.nav-item[data-section=apps]').click()
    await page.locator('[data-test=app-row]').first().waitFor({ timeout: 30000 })
    await page.locator('[data-test=app-row]').first().locator('[data-test=app-details]').click()
    await page.locator('[data-test=app-details-dialog]').waitFor()
    await check('apps: details')
    await shot('apps-details')
    await page.keyboard.press('Escape')
    await page.locator('[data-test=app-details-dialog]').waitFor({ state: 'detached' })
    for (const kind of ['system', 'processes']) {
      await page.locator(`[data-test=apps-tab][data-kind=${kind}]`).click()
      await page.waitForTimeout(2000)
      await check(`apps: ${kind}`)
    }

    // Backup data: every view of the sample record.
    await page.locator('.nav-item[data-section=backupdata]').click()
    const record = page.locator('[data-test=backupdata-record][data-name="20260101-120000"]')
    await record.waitFor({ timeout: 20000 })
    await record.locator('button.record').click()
    await page.locator('[data-test=record-contents]').waitFor()
    await page.waitForTimeout(1500)
    await check('backup data: record contents')
    await sameNames(page, '信息')
    const views = await record.locator('[data-test=backupdata-view-item]').evaluateAll((els) => els.map((e) => e.dataset.view))
    assert.ok(views.length > 10, `views ${views}`)
    for (const v of views) {
      await page.locator(`[data-test=backupdata-view-item][data-view=${v}]`).click()
      await page.locator(`[data-test=backupdata-view][data-view=${v}]`).waitFor()
      await page.waitForTimeout(2000)
      // The health chart with its readout.
      if (v === 'health') {
        await page.locator('[data-test=health-type] button.hl-type:not([disabled])').first().click()
        await page.locator('.hl-chart .u-legend').first().waitFor({ timeout: 20000 })
      }
      await check(`backup data: ${v}`)
      // Views with states of their own: the health year, the chat apps' other tabs; Permissions
      // rows with their app's icon, reminders with their priority in the Chinese form.
      if (v === 'health') {
        await page.locator('[data-test=health-range][data-range=year]').click()
        await page.locator('[data-test=health-period][data-from$="-01-01"]').waitFor({ timeout: 20000 })
        await check('backup data: health (year)')
        await shot('health-year')
      } else if (v === 'tcc') {
        const apps = page.locator('[data-test=permission-app]')
        await apps.first().waitFor({ timeout: 20000 })
        for (const app of await apps.all()) assert.equal(await app.locator('.sy-group .app-icon').count(), 1, `${await app.getAttribute('data-client')} has an icon`)
        await shot('permissions')
      } else if (v === 'reminders') {
        const priorities = await page.locator('[data-test=reminder-priority]').allTextContents()
        assert.ok(priorities.length && priorities.every((t) => /^优先级：\S/.test(t.trim())), `${priorities}`)
      } else if (v === 'wechat') {
        await page.locator('[data-test=wechat-tab-contacts]').click()
        await page.locator('[data-test=wechat-contact]').first().waitFor({ timeout: 20000 })
        await check('backup data: wechat contacts')
        await shot('wechat-contacts')
        await page.locator('[data-test=wechat-tab-chats]').click()
      } else if (v === 'whatsapp') {
        await page.locator('[data-test=wa-tab-calls]').click()
        await page.locator('[data-test=wa-call]').first().waitFor({ timeout: 20000 })
        await check('backup data: whatsapp calls')
        await shot('whatsapp-calls')
        await page.locator('[data-test=wa-tab-chats]').click()
      }
      if (await page.locator('[data-test=backupdata-mode-table]').count()) {
        await page.locator('[data-test=backupdata-mode-table]').click()
        await page.waitForTimeout(1500)
        await check(`backup data: ${v} (table)`)
        await page.locator('[data-test=backupdata-mode-view]').click()
      }
    }
    await shot('backupdata')

    // A failed read in a data view and in a chat app's view: the view's words, the reason in
    // Chinese, and the retry, which reads again.
    const calendar = methodId('BackupService.ReadUnbackCalendar')
    const conversations = methodId('BackupService.ReadUnbackWeChatConversations')
    answers.set(calendar, failed(catalogueReason[0]))
    answers.set(conversations, failed(catalogueReason[0]))
    for (const [v, context] of [['calendar', '无法从该记录读取这类数据。'], ['wechat', '无法读取此账号的会话。']]) {
      await page.locator('[data-test=backupdata-view-item][data-view=contacts]').click()
      await page.locator(`[data-test=backupdata-view-item][data-view=${v}]`).click()
      const box = page.locator(`[data-test=backupdata-view][data-view=${v}] [role=alert]`).filter({ hasText: context })
      await box.waitFor({ timeout: 20000 })
      assert.equal((await box.locator('[data-test=read-failure-reason]').textContent()).trim(), catalogueReason[1])
      await retried(`backup data: ${v} failed`, `${v}-failed`, box, '[data-test=read-failure-retry]', v === 'calendar' ? calendar : conversations)
    }

    // Named, not coded: the keychain's accessibility and class, and the health readout's time.
    const readable = async (words) => {
      await page.locator('[data-test=backupdata-view-item][data-view=keychain]').click()
      const shown = page.locator('[data-test=keychain-protection]')
      await shown.first().waitFor({ timeout: 20000 })
      const texts = await shown.allTextContents()
      assert.ok(texts.every((t) => !/^(ak|ck|dk|aku|cku|dku|akpu)$/.test(t.trim())), `${texts}`)
      assert.ok(texts.some((t) => words.test(t)), `${texts}`)
      assert.ok((await page.locator('[data-test=keychain-class]').allTextContents()).every((t) => t.trim()), 'no empty class tag')
    }
    await readable(/解锁|始终/)
    await page.locator('[data-test=backupdata-view-item][data-view=health]').click()
    await page.locator('[data-test=health-type] button.hl-type:not([disabled])').first().click()
    await page.locator('.hl-chart .u-legend .u-label', { hasText: /^(时间|日期)$/ }).first().waitFor({ timeout: 20000 })
    // The health summaries in the Chinese form: a full-width colon after the label.
    const summaries = await page.locator('[data-test=health-type-summary]').allTextContents()
    assert.ok(summaries.some((t) => t.includes('：')), `${summaries}`)
    assert.ok(summaries.every((t) => !/[A-Za-z\u4e00-\u9fff]: /.test(t)), `${summaries}`)

    // The monitor's table of a chosen process: its columns under their labels, its values in the
    // page's forms.
    await page.locator('.nav-item[data-section=monitor]').click()
    const processes = page.locator('[data-test=monitor-process]')
    await processes.locator('option', { hasText: 'Safari' }).waitFor({ state: 'attached', timeout: 30000 })
    await processes.selectOption(await processes.locator('option', { hasText: 'Safari' }).getAttribute('value'))
    await page.locator('[data-test=monitor-process-row] td').first().waitFor({ timeout: 30000 })
    await check('monitor: process table')
    await shot('monitor-process')
    // A recording opened again: its energy is kept for a process, which the chart names; a file
    // chooser that cannot be shown says so and the recording stays.
    answers.set(methodId('DesktopService.OpenFileDialog'), { Status: 0, Data: recording, Error: '' })
    await page.locator('[data-test=monitor-open-file]:visible').first().click()
    await page.locator('[data-test=monitor-reopened-charts] [data-test=monitor-chart-elsewhere]',
      { hasText: '设备按进程报告能耗：此记录包含 Safari · com.apple.mobilesafari (321) 的能耗。请在上方选择该进程。' }).waitFor({ timeout: 60000 })
    await check('monitor: a recording opened again')
    answers.set(methodId('DesktopService.OpenFileDialog'), failed(''))
    await page.locator('[data-test=monitor-open-file]:visible').first().click()
    await page.locator('[data-test=monitor-dialog-failed]', { hasText: '无法打开文件选择窗口。' }).waitFor()
    await page.locator('[data-test=monitor-reopened-charts]').waitFor()
    await check('monitor: the file chooser failed')
    await page.locator('[data-test=monitor-dialog-failed]').scrollIntoViewIfNeeded()
    await shot('monitor-reopened')
    answers.delete(methodId('DesktopService.OpenFileDialog'))

    // The power log's analysis pages, once the device's logs are pulled.
    await page.locator('.nav-item[data-section=powerlog]').click()
    await page.locator('[data-test=powerlog-refresh]').click()
    await page.locator('[data-test=powerlog-pages]').waitFor({ timeout: 90000 })
    const tabs = await page.locator('[data-test=powerlog-tab]').evaluateAll((els) => els.map((e) => e.dataset.page))
    assert.ok(tabs.length > 5, `tabs ${tabs}`)
    for (const tab of tabs) {
      await page.locator(`[data-test=powerlog-tab][data-page=${tab}]`).click()
      await page.locator(`[data-test=powerlog-page][data-page=${tab}] [data-test=pl-progress]`).waitFor({ state: 'detached', timeout: 30000 })
      await page.waitForTimeout(500)
      await check(`power log: ${tab}`)
    }
    await shot('powerlog-pages')
    // The archive's days cannot be listed: the reason and the retry that reads the archive again.
    const dayInfo = methodId('PowerLogService.ListPLSQLDateInfo')
    answers.set(dayInfo, failed('无法读取电量日志归档。'))
    await page.locator('.nav-item[data-section=device]').click()
    await page.locator('.nav-item[data-section=powerlog]').click()
    const plMessage = page.locator('[data-test=powerlog-message]', { hasText: '无法列出已归档的日期：无法读取电量日志归档。' })
    await plMessage.waitFor({ timeout: 30000 })
    await retried('power log: the archived days failed', 'powerlog-days-failed', plMessage, '[data-test=powerlog-retry]', dayInfo)
    // Without a lookup service the address search says where to set one.
    await page.locator('.nav-item[data-section=location]').click()
    await page.locator('[data-test=location-address]').fill('上海')
    await page.locator('[data-test=location-search]').click()
    await page.locator('[data-test=location-message]', { hasText: '未设置地址查询服务。请直接输入坐标，或在配置文件 ~/tovrax/config.yaml 中设置查询服务' }).waitFor({ timeout: 30000 })

    await page.locator('.titlebar [data-lang=en-US]').click()
    await page.locator('[data-test=location-search]').click()
    await page.locator('[data-test=location-message]', { hasText: 'Address lookup is not set up. Enter the coordinates, or set a lookup service in the configuration file ~/tovrax/config.yaml' }).waitFor({ timeout: 30000 })
    assert.match(await page.locator('[data-test=version]').textContent(), /^\s*Check for updates · version \d+\s*$/)
    await page.locator('.nav-item[data-section=backupdata]').click()
    await page.locator('[data-test=backupdata-record][data-name="20260101-120000"] button.record').click()
    await sameNames(page, 'Messages')
    await readable(/When unlocked|Always|After first unlock/)
    await page.locator('[data-test=backupdata-view-item][data-view=health]').click()
    await page.locator('[data-test=health-type] button.hl-type:not([disabled])').first().click()
    await page.locator('.hl-chart .u-legend .u-label', { hasText: /^(Time|Day)$/ }).first().waitFor({ timeout: 20000 })

    rmSync(local, { recursive: true, force: true })
    assert.deepEqual(problems, [], `English on the Chinese page:\n${problems.join('\n')}`)
  })
})
