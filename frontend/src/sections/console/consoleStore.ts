// The console's state for the whole page: it keeps streaming while another section is shown.
// Lines arrive as "event_Message" (a list of texts; other lists carry screenshot objects and are
// not ours); "event_Error" ends the console with a translated text.
import { reactive } from 'vue'
import { app, systemListen } from '../../generated/bindings'
import { EventsOn } from '../../runtime/events'
import { message, notify } from '../../store'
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
  failure: '',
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
  const r = await app.SaveFile('console.log')
  if (!r || r.Status !== 0 || !r.Data) return
  const target = String(r.Data)
  const e = await systemListen.ExportLog(target)
  if (!e || e.Status !== 0) {
    consoleState.failure = String(e?.Data ?? '')
    return
  }
  notify(message(tc, 'con_exported', target), 'success')
}
