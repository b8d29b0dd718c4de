// The console's state for the whole page: it keeps streaming while another section is shown.
// Lines arrive as "event_Message" (a list of texts; other lists carry screenshot objects and are
// not ours); "event_Error" ends the console with a translated text.
import { reactive, watch } from 'vue'
import { app, systemListen } from '../../generated/bindings'
import { EventsOn } from '../../runtime/events'
import { type NoticeText, failureText, message, notify, reportUsage } from '../../store'
import { devices } from '../device/deviceStore'
import { tc } from './messages'

// Lines kept in memory; older ones go first.
export const maxLines = 5000

export type ConsoleMode = 'plain' | 'applog' | 'output'

export const consoleState = reactive({
  mode: 'plain' as ConsoleMode,
  app: '',
  key: '',
  pid: '',
  running: false,
  starting: false,
  paused: false,
  // Shown lines; while paused new ones wait in `held`.
  lines: [] as string[],
  held: [] as string[],
  failure: '' as NoticeText,
})

function keep(list: string[], more: string[]): string[] {
  const all = list.concat(more)
  return all.length > maxLines ? all.slice(all.length - maxLines) : all
}

// The same rule as the device side, so that a new filter narrows the lines already shown.
export function matches(line: string, key: string, pid: string): boolean {
  if (key && !line.includes(key)) return false
  if (pid && !line.includes(`[${pid}]`)) return false
  return true
}

EventsOn('event_Message', (batch: unknown) => {
  if (!consoleState.running || !Array.isArray(batch)) return
  let texts = batch.filter((x): x is string => typeof x === 'string')
  if (texts.length !== batch.length || !texts.length) return
  // Lines the device sent before it had the newest filters.
  if (consoleState.mode !== 'output') texts = texts.filter((l) => matches(l, consoleState.key, consoleState.pid.trim()))
  if (!texts.length) return
  if (consoleState.paused) consoleState.held = keep(consoleState.held, texts)
  else consoleState.lines = keep(consoleState.lines, texts)
})

EventsOn('event_Error', (text: unknown) => {
  if (!consoleState.running) return
  consoleState.running = false
  consoleState.failure = typeof text === 'string' ? text : ''
  if (consoleState.failure) notify(consoleState.failure, 'warning', 10000)
})

// `appName` names the launched app in the notice.
export async function startConsole(appName = ''): Promise<void> {
  if (consoleState.starting) return
  consoleState.starting = true
  consoleState.failure = ''
  consoleState.paused = false
  consoleState.lines = []
  consoleState.held = []
  const withApp = consoleState.mode !== 'plain' ? consoleState.app : ''
  // Running before the call: the first lines may come before its answer.
  consoleState.running = true
  try {
    const r = await systemListen.StartConsoleListener(withApp, consoleState.pid.trim(), consoleState.key, consoleState.mode === 'applog')
    if (!r || r.Status !== 0) {
      consoleState.running = false
      consoleState.failure = String(r?.Data ?? '')
      return
    }
    const p = r.Data as { Pid?: number; Name?: string } | null
    if (p && p.Pid) {
      consoleState.pid = consoleState.mode === 'applog' ? String(p.Pid) : consoleState.pid
      notify(message(tc, 'con_launched', appName || p.Name || withApp, p.Pid), 'success')
    }
  } finally {
    consoleState.starting = false
  }
}

export async function stopConsole(): Promise<void> {
  consoleState.running = false
  await systemListen.LogListenerClose()
}

export function setPaused(paused: boolean): void {
  consoleState.paused = paused
  if (!paused) {
    consoleState.lines = keep(consoleState.lines, consoleState.held)
    consoleState.held = []
  }
}

export function clearLines(): void {
  consoleState.lines = []
  consoleState.held = []
}

// New filters: the device applies them from its next line, the page to what it shows.
export async function applyFilters(): Promise<void> {
  const key = consoleState.key
  const pid = consoleState.pid.trim()
  consoleState.lines = consoleState.lines.filter((l) => matches(l, key, pid))
  consoleState.held = consoleState.held.filter((l) => matches(l, key, pid))
  if (consoleState.running) await systemListen.ChangeKeyOrPid(key, pid)
}

export async function exportLog(): Promise<void> {
  consoleState.failure = ''
  const r = await app.SaveFile('console.log')
  // A dialog that could not be shown says why; a cancelled one answers an empty path.
  if (!r || r.Status !== 0) {
    consoleState.failure = failureText(r, message(tc, 'con_save_dialog_failed'))
    return
  }
  if (!r.Data) return
  const target = String(r.Data)
  const e = await systemListen.ExportLog(target)
  if (!e || e.Status !== 0) {
    consoleState.failure = failureText(e, message(tc, 'con_export_failed'))
    return
  }
  notify(message(tc, 'con_exported', target), 'success')
  reportUsage('export', 'console-log')
}

// ---- the watch for process/parent pairs named in the device log ----

// How long one watch reads the device log.
export const pairWatchSeconds = 10

export interface PidPair {
  pid: string
  ppid: string
  count: number
}

export const pairWatch = reactive({
  running: false,
  // Milliseconds since the watch started, for its progress.
  elapsed: 0,
  pairs: [] as PidPair[],
  // The watch ended (its list is shown, empty or not).
  done: false,
  failure: '',
})

let watchAsked = 0
let watchTicker: ReturnType<typeof setInterval> | undefined
const serial = () => devices.active?.Properties.SerialNumber ?? ''

function endTicker(): void {
  if (watchTicker) clearInterval(watchTicker)
  watchTicker = undefined
}

// Repeats of a pair are counted, in the order the pairs were first seen.
export function distinctPairs(list: { pid: string; ppid: string }[]): PidPair[] {
  const seen = new Map<string, PidPair>()
  for (const p of list) {
    if (typeof p?.pid !== 'string' || typeof p?.ppid !== 'string') continue
    const key = p.pid + '/' + p.ppid
    const known = seen.get(key)
    if (known) known.count++
    else seen.set(key, { pid: p.pid, ppid: p.ppid, count: 1 })
  }
  return [...seen.values()]
}

export async function startPairWatch(): Promise<void> {
  if (pairWatch.running) return
  const mine = ++watchAsked
  const device = serial()
  pairWatch.running = true
  pairWatch.done = false
  pairWatch.failure = ''
  pairWatch.pairs = []
  pairWatch.elapsed = 0
  const began = Date.now()
  watchTicker = setInterval(() => (pairWatch.elapsed = Math.min(pairWatchSeconds * 1000, Date.now() - began)), 200)
  let r: Awaited<ReturnType<typeof systemListen.GetMiniProgramId>> | undefined
  try {
    r = await systemListen.GetMiniProgramId(pairWatchSeconds)
  } catch {
    r = undefined
  }
  // An answer for another device, or for a watch the page gave up on, is dropped.
  if (mine !== watchAsked || device !== serial()) return
  endTicker()
  pairWatch.running = false
  pairWatch.done = true
  if (!r || r.Status !== 0) {
    pairWatch.failure = String(r?.Data ?? '') || tc('con_pairs_failed')
    return
  }
  pairWatch.pairs = distinctPairs(Array.isArray(r.Data) ? (r.Data as { pid: string; ppid: string }[]) : [])
}

// The device answers the running watch with what it has found so far.
export async function stopPairWatch(): Promise<void> {
  if (pairWatch.running) await systemListen.MiniProgramIdListenerClose()
}

// Another device: its watch is stopped and whatever it answers is not shown.
function dropPairWatch(): void {
  const wasRunning = pairWatch.running
  watchAsked++
  endTicker()
  pairWatch.running = false
  pairWatch.done = false
  pairWatch.pairs = []
  pairWatch.failure = ''
  if (wasRunning) void systemListen.MiniProgramIdListenerClose()
}
watch(serial, dropPairWatch)

// A chosen pair narrows the console to that process.
export async function filterByPid(pid: string): Promise<void> {
  consoleState.pid = pid
  await applyFilters()
}
