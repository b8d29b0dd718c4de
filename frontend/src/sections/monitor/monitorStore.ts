// The recording dropped on the window last: what GetDropFile answered, or why it failed.
import { markRaw, reactive } from 'vue'
import { app, monitorListen } from '../../generated/bindings'
import type { ResultEnvelope } from '../../runtime/calls'
import { EventsOn } from '../../runtime/events'
import { localFileUrl } from '../../runtime/runtime'
import { kinds, metrics, serviceOf, slimSystemSample, type Kind, type Metric, type Rec, type Records } from './charts'
import { failureText, message, reportUsage, type NoticeText } from '../../store'
import { tm } from './messages'

export interface DropFileStats {
  fileSize: number
  sampled: boolean
  trimmed: boolean
  totalPoints: Record<string, number>
  keptPoints: Record<string, number>
}

export interface DroppedRecording {
  jsonFileDir: string
  dataPath: string
  screenData: unknown
  stats: DropFileStats
}

// The backend marks a file above the size limit with this text in the raw error.
const tooLargeText = 'record file too large'

export const dropped = reactive({
  file: '',
  busy: false,
  recording: null as DroppedRecording | null,
  // A failure: the page's own message id when it has one, else the backend's translated text.
  failure: null as null | { id: 'monitor_file_too_large' | ''; text: string },
  // Why the file dialog did not open (null: it did not fail); the recording shown before stays. A
  // failure without a text of its own is still said, by the section's own words.
  dialogFailure: null as NoticeText | null,
})

export const recordKinds = ['system', 'gpu', 'network', 'energy', 'core'] as const

export function sums(stats: DropFileStats): { kept: number; total: number } {
  let kept = 0
  let total = 0
  for (const k of recordKinds) {
    kept += stats.keptPoints?.[k] ?? 0
    total += stats.totalPoints?.[k] ?? 0
  }
  return { kept, total }
}

// A recording chosen in the program's file dialog opens as a dropped one does.
// Only a chosen file replaces the recording shown; a dialog that failed says why beside it.
export async function openFromDialog(): Promise<void> {
  if (dropped.busy) return
  dropped.dialogFailure = null
  const r = await app.OpenFileDialog('*.json')
  if (!r || r.Status !== 0) {
    dropped.dialogFailure = failureText(r, '')
    return
  }
  const path = typeof r.Data === 'string' ? r.Data : ''
  if (path) await openDropped(path)
}

// Opens a dropped recording with no processes picked yet.
export async function openDropped(path: string): Promise<void> {
  dropped.file = path
  dropped.dialogFailure = null
  dropped.busy = true
  dropped.recording = null
  dropped.failure = null
  reopened.view = null
  let r: ResultEnvelope | undefined
  try {
    r = await app.GetDropFile(path, [])
  } finally {
    dropped.busy = false
  }
  if (r && r.Status === 0) {
    dropped.recording = r.Data as DroppedRecording
    reopened.pid = -1
    await loadView(dropped.recording)
    return
  }
  reopened.view = null
  const raw = String(r?.Error ?? '')
  dropped.failure = { id: raw.includes(tooLargeText) ? 'monitor_file_too_large' : '', text: String(r?.Data ?? '') }
}

// ---------------------------------------------------------------- the view of a dropped recording

// The view copy of the recording opened last, fetched from the program, with the pid picked.
export const reopened = reactive({
  view: null as Rec | null,
  pid: -1,
  loading: false,
  failed: false,
})

async function loadView(r: DroppedRecording): Promise<void> {
  reopened.loading = true
  reopened.failed = false
  try {
    const res = await fetch(localFileUrl(r.dataPath))
    if (!res.ok) throw new Error(String(res.status))
    reopened.view = markRaw((await res.json()) as Rec)
  } catch {
    reopened.view = null
    reopened.failed = true
  } finally {
    reopened.loading = false
  }
}

// Reads the same file again with this process picked.
export async function pickReopenedPid(pid: number): Promise<void> {
  if (!dropped.file) return
  reopened.pid = pid
  reopened.loading = true
  const r = await app.GetDropFile(dropped.file, pid >= 0 ? [pid] : [])
  if (r && r.Status === 0) {
    dropped.recording = r.Data as DroppedRecording
    await loadView(dropped.recording)
    return
  }
  reopened.loading = false
  reopened.failed = true
}

// The screenshots of a dropped recording's folder, as files the page can load.
export function reopenedShots(): Shot[] {
  const data = dropped.recording?.screenData
  if (!Array.isArray(data) || !dropped.recording) return []
  const dir = dropped.recording.jsonFileDir
  return data
    .filter((e: any) => e && typeof e.ImagePath === 'string')
    .map((e: any) => ({ path: e.ImagePath.startsWith('/') ? e.ImagePath : `${dir}/${e.ImagePath}`, time: Number(e.TimeStamp) || 0 }))
}

// ---------------------------------------------------------------- the live session

export interface Shot {
  path: string
  time: number
}
export interface ProcessChoice {
  pid: number
  name: string
  label: string
}

export const live = reactive({
  chosen: new Set<Metric>(metrics) as Set<Metric>,
  pid: -1,
  processes: [] as ProcessChoice[],
  watching: false, // the process list's own listener runs
  // Why the process list's listener did not start; a retry starts it again.
  processFailure: '' as NoticeText,
  state: 'idle' as 'idle' | 'starting' | 'running' | 'stopping',
  folder: '',
  services: [] as Kind[],
  shown: [] as Metric[],
  records: {} as Records,
  cpuCount: 0, // the per-core loads of the session's system samples
  failed: {} as Record<string, string>,
  sizeLimit: false,
  interval: 1000,
  intervalRaised: false,
  periodic: false,
  shots: [] as Shot[],
  shotBusy: false,
  recordPath: '',
  // The last session's record file could not be written; the program keeps its samples until a
  // later try succeeds.
  unsaved: false,
  // The record file was written, its list of screenshots was not.
  indexUnsaved: false,
  exporting: false,
  confirmExport: null as null | { bytes: number; shots: number },
  startFailure: '',
  exportFailure: '',
})

// The columns of the chosen process: the process attributes the device's sampler offers, sorted,
// without the two the choice itself shows. Asked once per device; an answer for another device
// is dropped.
export const processColumns = reactive({ serial: '', list: [] as string[], failed: false, reason: '' })
let columnsAsked = 0

export function columnsOf(data: unknown): string[] {
  const attrs = (data as { processAttributes?: unknown } | null)?.processAttributes
  if (!Array.isArray(attrs)) return []
  const names = attrs.filter((a): a is string => typeof a === 'string' && a !== 'pid' && a !== 'name')
  return [...new Set(names)].sort()
}

// A failed answer (developer services not ready yet) is asked again by the next call: the next
// process choice or recording start.
export async function loadProcessColumns(serial: string): Promise<void> {
  if (!serial || (serial === processColumns.serial && (processColumns.list.length || (!processColumns.failed && columnsPending)))) return
  const mine = ++columnsAsked
  processColumns.serial = serial
  processColumns.list = []
  processColumns.failed = false
  columnsPending = true
  const r = await monitorListen.GetSysmonProcessAttributes()
  if (mine !== columnsAsked) return
  columnsPending = false
  if (r && r.Status === 0) processColumns.list = columnsOf(r.Data)
  else {
    processColumns.failed = true
    processColumns.reason = String(r?.Data ?? '')
  }
}
let columnsPending = false

// The chosen process's row of the newest system sample. After a recording's end it stays the
// recording's last one (frozen) until another process is chosen or a recording starts.
export const chosenRow = reactive({ pid: -1, row: null as Rec | null, frozen: false })

export function thawChosenRow(): void {
  chosenRow.frozen = false
}

// A process by its app's name and bundle identifier where the row has them.
export function processLabel(row: Rec): string {
  const name = String(row?.CFBundleDisplayName || row?.name || row?.Name || row?.pid)
  const id = typeof row?.CFBundleIdentifier === 'string' ? row.CFBundleIdentifier : ''
  return id && id !== name ? `${name} · ${id}` : name
}

// The process list from the live system samples (no recording); the system listener of a
// recording feeds it too.
EventsOn('System_event_Message', (s: Rec) => {
  const rows = Array.isArray(s?.processes) ? s.processes : []
  if (rows.length) live.processFailure = ''
  if (live.pid >= 0 && !chosenRow.frozen) {
    const row = rows.find((r: Rec) => r?.pid === live.pid)
    if (row) {
      chosenRow.pid = live.pid
      chosenRow.row = markRaw(row)
    }
  }
  if (rows.length && !collecting()) {
    live.processes = rows
      .filter((r: Rec) => typeof r?.pid === 'number')
      .map((r: Rec) => ({ pid: r.pid as number, name: String(r.name ?? ''), label: processLabel(r) }))
      .sort((a: ProcessChoice, b: ProcessChoice) => a.label.localeCompare(b.label))
  }
  if (collecting()) {
    push('system', slimSystemSample(s, live.pid))
    const cores = Array.isArray(s?.sysCPUInfo?.perCPU) ? s.sysCPUInfo.perCPU.length : 0
    if (cores > 0) live.cpuCount = cores
  }
})
EventsOn('Gpu_event_Message', (s: Rec) => collecting() && push('gpu', s))
EventsOn('Network_event_Message', (s: Rec) => collecting() && push('network', s))
EventsOn('Energy_event_Message', (s: Rec) => collecting() && push('energy', s))
EventsOn('CoreProFileSession_event_Message', (s: Rec) => collecting() && push('core', s))
EventsOn('Screenshot_event_Message', (e: Rec) => {
  if (collecting() && e?.ImagePath) live.shots.push({ path: String(e.ImagePath), time: Number(e.TimeStamp) || 0 })
})
// A listener may fail before the start has been answered: it is marked all the same, and the
// start's answer then ends a session none of whose listeners is left.
EventsOn('Monitor_listener_failed', (p: Rec) => {
  if (live.state !== 'running' && live.state !== 'starting') return
  const service = String(p?.Service ?? '')
  live.failed = { ...live.failed, [service]: String(p?.Message ?? '') }
  if (service === 'screenshot') live.periodic = false
  endIfNothingRuns()
})

// Every requested listener failed: nothing more will come.
function endIfNothingRuns(): void {
  if (live.state === 'running' && live.services.length && live.services.every((k) => k in live.failed)) void stopRecording()
}
EventsOn('Monitor_size_limit', () => {
  if (live.state !== 'running') return
  live.sizeLimit = true
  void stopRecording()
})

// Samples count while the session runs and until its end has been answered: each recorded
// sample is sent before that answer.
const collecting = () => live.state === 'running' || live.state === 'stopping'

function push(kind: Kind, r: Rec): void {
  const list = live.records[kind] ?? (live.records[kind] = [])
  list.push(markRaw(r))
}

// The process list's listener, while no recording runs. A start that fails leaves it stopped with
// its reason, so that the next call (the retry, the device chosen again) starts it once more; the
// answer of a start that was stopped or replaced meanwhile is dropped.
let watchAsked = 0
export async function watchProcesses(on: boolean): Promise<void> {
  if (on === live.watching || live.state !== 'idle') return
  const mine = ++watchAsked
  live.watching = on
  live.processFailure = ''
  if (!on) {
    await monitorListen.ListenerFlagClose(0)
    return
  }
  const r = await monitorListen.StartSystemMonitorListener(false)
  if (mine !== watchAsked || (r && r.Status === 0)) return
  live.watching = false
  live.processFailure = failureText(r, message(tm, 'mon_failed_unknown'))
}

export function chosenServices(): Kind[] {
  const s = new Set<Kind>(['system'])
  for (const m of live.chosen) s.add(serviceOf[m])
  return kinds.filter((k) => s.has(k))
}

export async function startRecording(): Promise<void> {
  if (live.state !== 'idle') return
  live.state = 'starting'
  live.startFailure = ''
  live.exportFailure = ''
  live.failed = {}
  live.sizeLimit = false
  live.indexUnsaved = false
  live.recordPath = ''
  thawChosenRow()
  // The process list's listener ends before the session's start, which waits for it.
  if (live.watching) {
    live.watching = false
    watchAsked++
    await monitorListen.ListenerFlagClose(0)
  }
  const services = chosenServices()
  if (processColumns.failed) void loadProcessColumns(processColumns.serial)
  const r = await monitorListen.StartListeners(services, [live.pid >= 0 ? live.pid : -1])
  if (!r || r.Status !== 0) {
    live.state = 'idle'
    live.startFailure = String(r?.Data ?? '')
    return
  }
  // A start goes ahead only once nothing unsaved is left; until then the last session's charts stay.
  live.unsaved = false
  live.shots = []
  live.cpuCount = 0
  live.folder = String(r.Data)
  live.services = services
  // The started services go along as the action; the backend keeps the list in the event's name.
  reportUsage('all-monitor-start', services)
  live.shown = metrics.filter((m) => live.chosen.has(m))
  live.records = {}
  live.state = 'running'
  endIfNothingRuns()
  if (live.state !== 'running') return
  if (live.periodic) await startPeriodicShots()
}

export async function startPeriodicShots(): Promise<void> {
  live.intervalRaised = live.interval < 200
  const interval = Math.max(200, Math.round(live.interval) || 0)
  live.interval = interval
  if (live.state !== 'running') return
  const r = await monitorListen.ScreenshotListener(live.folder, interval)
  if (!r || r.Status !== 0) {
    live.periodic = false
    live.failed = { ...live.failed, screenshot: String(r?.Data ?? '') }
  }
}

export async function stopPeriodicShots(): Promise<void> {
  if (live.state === 'running') await monitorListen.ListenerFlagClose(5)
}

export async function oneShot(): Promise<void> {
  if (live.state !== 'running' || live.shotBusy) return
  live.shotBusy = true
  try {
    const r = await monitorListen.TaskScreenshot(live.folder)
    if (r && r.Status === 0) {
      const e = r.Data as Rec
      live.shots.push({ path: String(e.ImagePath), time: Number(e.TimeStamp) || 0 })
    } else live.failed = { ...live.failed, screenshot: String(r?.Data ?? '') }
  } finally {
    live.shotBusy = false
  }
}

export async function stopRecording(): Promise<void> {
  if (live.state !== 'running') return
  reportUsage('all-monitor-stop')
  await closeSession()
}

// Another try at writing the record file of a session whose end could not save it.
export async function saveAgain(): Promise<void> {
  if (live.state !== 'idle' || !live.unsaved) return
  await closeSession()
}

// The raw error of a close whose recording the program keeps for another try; of a successful one
// whose screenshot list was not written.
const unsavedText = 'monitor_record_unsaved'
const indexUnsavedText = 'screenshot index not written'

async function closeSession(): Promise<void> {
  live.state = 'stopping'
  live.exportFailure = ''
  const r = await monitorListen.CloseListeners(live.services, live.folder, live.shown)
  live.state = 'idle'
  live.periodic = false
  // The row stays the recording's last one; without one the process list's samples fill it.
  chosenRow.frozen = chosenRow.row !== null && chosenRow.pid === live.pid
  const saved = !!r && r.Status === 0
  // "Save again" only while the program holds a recording that is not written yet.
  live.unsaved = !saved && String(r?.Error ?? '').includes(unsavedText)
  live.indexUnsaved = saved && String(r?.Error ?? '').includes(indexUnsavedText)
  if (saved) live.recordPath = String(r.Data)
  else live.exportFailure = String(r?.Data ?? '')
}

// The export of the last recording: its size first, a confirmation from 500 MiB, the folder.
export const largeRecording = 500 * 1024 * 1024

export async function exportRecording(confirmed = false): Promise<boolean> {
  if (!live.recordPath || live.exporting) return false
  live.exportFailure = ''
  if (!confirmed) {
    const size = await monitorListen.MonitorRecordSize()
    const d = (size?.Data ?? {}) as { Bytes?: number; Screenshots?: number }
    if ((d.Bytes ?? 0) >= largeRecording) {
      live.confirmExport = { bytes: d.Bytes ?? 0, shots: d.Screenshots ?? 0 }
      return false
    }
  }
  live.confirmExport = null
  const picked = await app.OpenDirectoryDialog()
  const dir = picked && picked.Status === 0 ? String(picked.Data ?? '') : ''
  if (!dir) return false
  live.exporting = true
  try {
    const r = await monitorListen.ExportMonitorFile(dir)
    if (!r || r.Status !== 0) {
      live.exportFailure = String(r?.Data ?? '')
      return false
    }
    reportUsage('export', 'monitor-record')
    return true
  } finally {
    live.exporting = false
  }
}
