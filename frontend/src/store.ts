// State shared by the frame: notices, the error dialog, the daemon mark and the settings dialog.
// The selected device is `devices.active` of sections/device/deviceStore.ts: null whenever no
// device is usable, also while the daemon is missing (`devices.unavailable`).
import { reactive } from 'vue'
import type { ResultEnvelope } from './runtime/calls'
import { apiClient } from './generated/bindings'
import { language } from './i18n'
import { backendTextIn } from './i18n/backend'

// What the page keeps to show (a notice, an inline failure, the error dialog) keeps how its text is
// made, so that it is rendered in the page's current language when it is shown, also after a
// switch: the page's own texts as their message id and arguments (closed over by `message`), the
// backend's as the text it answered, found again in its catalogues when shown.
export type NoticeText = string | (() => string)

export function shown(text: NoticeText | null | undefined): string {
  if (text === null || text === undefined) return ''
  return typeof text === 'function' ? text() : backendTextIn(language.value, text)
}

export interface Notice {
  id: number
  text: NoticeText
  kind: 'info' | 'success' | 'warning'
}

export function noticeText(n: Notice): string {
  return shown(n.text)
}

let nextNotice = 1

export const ui = reactive({
  notices: [] as Notice[],
  error: null as null | { message: NoticeText; detail: string },
  // The device list waits for the daemon (a "dirveInstall" notice is in force).
  waitingForDaemon: false,
  // The daemon did not answer (CheckDirve failed, a notice other than "dirveInstalled", the device
  // listener's error event); the device store asks again every few seconds while it is set.
  daemonMissing: false,
  daemonChecked: false,
  settingsOpen: false,
  settingsRequired: false,
})

// The text of `id` made by the section's lookup `tr` with these arguments, in the language the
// page has when it is shown (the arguments are taken now).
export function message<I>(tr: (id: I, ...args: (string | number)[]) => string, id: I, ...args: (string | number)[]): () => string {
  return () => tr(id, ...args)
}

// Shows a notice for `ms`; its id, to take it away earlier.
export function notify(text: NoticeText, kind: Notice['kind'] = 'info', ms = 6000): number {
  const n = { id: nextNotice++, text, kind }
  ui.notices.push(n)
  setTimeout(() => dismiss(n.id), ms)
  return n.id
}

export function dismiss(id: number): void {
  const i = ui.notices.findIndex((n) => n.id === id)
  if (i >= 0) ui.notices.splice(i, 1)
}

// Shows a failed answer (Status 1) in the error dialog; true when it was a failure.
export function showIfFailed(r: ResultEnvelope | undefined): boolean {
  if (!r || r.Status === 0) return false
  ui.error = { message: String(r.Data ?? ''), detail: r.Error ?? '' }
  return true
}

// The text a failed answer gives the user, to keep and show through `shown`: the backend's own
// message; `fallback` when it has none (no answer, or only the raw error text, which is for the
// log and the error dialog's detail).
export function failureText<F extends NoticeText>(r: { Data?: unknown; Error?: string } | null | undefined, fallback: F): string | F {
  const d = r?.Data
  return typeof d === 'string' && d.trim() && d !== r?.Error ? d : fallback
}

// What the user does (a section opened, a monitor started or stopped, an export), for the run's
// usage report. The program keeps it in memory; it leaves the machine only in the run report, and
// only when a remote service is configured. `action` may be any value: only a text is kept.
export function reportUsage(category: string, action: unknown = ''): void {
  void apiClient.LogEvent(category, action).catch(() => {})
}
