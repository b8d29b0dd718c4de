// What the sample phone's view tests share: the sample phone, or a view of its records, opened, and failed
// reads: the page's calls of chosen methods answered with a failure of the test's own text, and the
// check that a view shows it in both languages.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { dataFolder, methodId, passSettings, routeCalls, sampleUdid, sampletree } from './helpers.mjs'

// Opens the program's page at 960 px, writes the sample phone's records `names`, passes the settings
// and waits for the sample phone, in English. The records' unpacked trees, in that order, go into
// `trees` as soon as they are written (before the page reads any), and are answered with the data
// folder.
export async function openSamplePhone(page, program, names = ['20260101-120000'], trees = []) {
  await page.setViewportSize({ width: 960, height: 900 })
  await page.goto(program.url)
  const dataDir = await dataFolder(page)
  for (const name of names)
    trees.push(execFileSync(sampletree, ['--out', join(dataDir, 'backup'), '--udid', sampleUdid, '--record', name]).toString().trim().split('\n')[1])
  await passSettings(page)
  await page.locator('[data-test=detail-name]', { hasText: 'Sample iPhone' }).waitFor({ timeout: 30000 })
  await page.locator('.titlebar [data-lang=en-US]').click()
  return { dataDir, trees }
}

// The sample phone opened as `openSamplePhone` does, then `view` of the first record in Backup
// data, every record open in the tree.
export async function openSampleView(page, program, view, names = ['20260101-120000'], trees = []) {
  const { dataDir } = await openSamplePhone(page, program, names, trees)
  await page.locator('.nav-item[data-section=backupdata]').click()
  const records = names.map((name) => page.locator(`[data-test=backupdata-record][data-name="${name}"]`))
  await records[records.length - 1].waitFor({ timeout: 20000 })
  for (const r of [...records].reverse()) await r.locator('button.record').click()
  await records[0].locator(`[data-test=backupdata-view-item][data-view=${view}]`).click()
  return { dataDir, trees, records }
}

// Texts a failure carries: one of the test's own, which no catalogue holds and so reads the same in
// both languages, and one of the backend's catalogues, which the page shows in its current language.
export const ownReason = 'Test reason 7f3a: the read was refused'
export const catalogueReason = ['A database of this backup is damaged and cannot be read.', '此备份中的某个数据库已损坏，无法读取。']

// Routes the page's calls (once per page). `fail(name, text, when)` answers the calls of the bound
// method `name` ("Service.Method") whose arguments `when` accepts with Status 1 and `text` as Data;
// `heal(name)` lets them through again. `onCall` and `onReply` see the rest as in `routeCalls`.
export async function failingReads(page, { onCall, onReply } = {}) {
  const failing = new Map()
  await routeCalls(page, {
    onCall: (call) => {
      const f = failing.get(call.id)
      if (f && f.when(call.args)) return { Status: 1, Data: f.text, Error: `raw detail of ${f.text}` }
      return onCall?.(call)
    },
    onReply,
  })
  return {
    fail: (name, text, when = () => true) => failing.set(methodId(name), { text, when }),
    heal: (name) => failing.delete(methodId(name)),
  }
}

// The failure box `box` (a locator) shows `reason` ([English, Chinese]; one text for both) beside
// its own words `context` ([English, Chinese]) in each language, both following a switch, and
// never the raw detail; the page is left in English.
export async function assertFailureShown(page, box, context, reason) {
  const reasons = Array.isArray(reason) ? reason : [reason, reason]
  for (const [i, lang] of ['en-US', 'zh-CN', 'en-US'].entries()) {
    const l = i === 1 ? 1 : 0
    await page.locator(`.titlebar [data-lang=${lang}]`).click()
    await box.locator('[data-test=read-failure-context]', { hasText: context[l] }).waitFor({ timeout: 20000 })
    assert.equal(await box.locator('[data-test=read-failure-reason]').innerText(), reasons[l])
    assert.doesNotMatch(await box.innerText(), /raw detail/)
  }
}
