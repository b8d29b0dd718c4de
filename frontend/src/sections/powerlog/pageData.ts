// What the analysis pages share when they turn a day's table rows into figures: row values, the
// app a row belongs to and its readable name, the day's window, and the periods that event rows
// describe (a row's state holds until the subject's next row).
import { formatDeviceClock, formatSpan } from '../../format'
import { tp } from './messages'

export type Row = Record<string, unknown>
export type Tables = Record<string, Row[]>

export interface Zone {
  OffsetSeconds: number
  Found: boolean
  WindowStartSec: number
  WindowEndSec: number
  DataEndSec: number
  SubtractForegroundPluggedTime: boolean
  SubtractBackgroundPluggedTime: boolean
}

export const num = (v: unknown): number => {
  const n = typeof v === 'number' ? v : Number(v)
  return Number.isFinite(n) ? n : 0
}
export const text = (v: unknown): string => (v === null || v === undefined ? '' : String(v).trim())
// A device time in Unix seconds that the page's clock can hold, else NaN: a corrupt row is placed
// on no chart and in no period, and its time reads "—" in a table.
const clockRange = 8.64e12
export const deviceTime = (v: unknown): number => {
  const n = typeof v === 'number' ? v : v === null || v === undefined || v === '' ? NaN : Number(v)
  return Number.isFinite(n) && Math.abs(n) <= clockRange ? n : NaN
}
export const time = (r: Row): number => deviceTime(r.timestamp)
const timed = (rows: Row[] | undefined) => (rows ?? []).filter((r) => !Number.isNaN(time(r)))

// The columns that may name a row's app, in the order the backend tries them.
const appKeyColumns = ['BundleID', 'bundleID', 'BundleId', 'bundleId', 'AppBundleId', 'identifier', 'Identifier',
  'ProcessName', 'procName', 'LaunchdName', 'Client', 'ClientName', 'Process', 'AppBundleID']

// The row's app identifier, lower case ('' when it names none).
export function appKey(r: Row): string {
  for (const k of appKeyColumns) {
    const v = text(r[k])
    if (v && v.toLowerCase() !== 'unknown') return v.toLowerCase()
  }
  return ''
}

// The readable names the day's rows carry, by app identifier: a name other than the identifier
// itself wins.
export class AppNames {
  private names = new Map<string, string>()
  addRows(rows: Row[] | undefined) {
    for (const r of rows ?? []) {
      const id = appKey(r)
      if (!id) continue
      const name = text(r.appName)
      const had = this.names.get(id)
      if (name && name.toLowerCase() !== id) this.names.set(id, name)
      else if (had === undefined) this.names.set(id, '')
    }
    return this
  }
  name(id: string): string {
    return this.names.get(id) || id
  }
  ids(): string[] {
    return [...this.names.keys()]
  }
}

// The identifiers of the rows the user-app query marked as the user's own apps.
export function userAppIds(tables: Tables): Set<string> {
  const out = new Set<string>()
  for (const rows of Object.values(tables)) for (const r of rows) if (r.isUserApp === true && appKey(r)) out.add(appKey(r))
  return out
}

export interface DayWindow {
  start: number
  end: number
  // The end of what the day holds so far (today: the last data time).
  dataEnd: number
  offset: number
  has(t: number): boolean
}

export function dayWindow(z: Zone | null): DayWindow {
  const start = z?.WindowStartSec ?? 0
  const end = z?.WindowEndSec ?? 0
  const dataEnd = z?.DataEndSec || end
  return { start, end, dataEnd, offset: z?.OffsetSeconds ?? 0, has: (t) => end <= 0 || (t >= start && t <= end) }
}

// The rows of the window.
export const inDay = (rows: Row[] | undefined, w: DayWindow) => (rows ?? []).filter((r) => w.has(time(r)))

// Adds value(row) under key(row) for the rows of the window.
export function sumBy(rows: Row[] | undefined, w: DayWindow, key: (r: Row) => string, value: (r: Row) => number) {
  const out = new Map<string, number>()
  for (const r of inDay(rows, w)) {
    const k = key(r)
    if (k) out.set(k, (out.get(k) ?? 0) + value(r))
  }
  return out
}

export interface Period {
  subject: string
  value: string
  from: number
  to: number
}

// The periods event rows describe, cut to the window: each row's value holds from its time until
// the next row of the same subject (the last one until the end of the day's data). The rows before
// the window give the state in force at its start.
export function periods(rows: Row[] | undefined, w: DayWindow, subject: (r: Row) => string, value: (r: Row) => string): Period[] {
  const bySubject = new Map<string, Row[]>()
  for (const r of timed(rows)) {
    const s = subject(r)
    if (!bySubject.has(s)) bySubject.set(s, [])
    bySubject.get(s)!.push(r)
  }
  const out: Period[] = []
  for (const [s, list] of bySubject) {
    list.sort((a, b) => time(a) - time(b))
    list.forEach((r, i) => {
      const next = list[i + 1]
      let from = time(r)
      let to = next ? time(next) : Math.max(from, w.dataEnd)
      if (w.end > 0) {
        from = Math.max(from, w.start)
        to = Math.min(to, w.dataEnd)
      }
      if (to > from) out.push({ subject: s, value: value(r), from, to })
    })
  }
  return out.sort((a, b) => a.from - b.from)
}

// Seconds per subject that the periods with an "on" value last.
export function onTime(list: Period[], on: (value: string) => boolean): Map<string, number> {
  const out = new Map<string, number>()
  for (const p of list) if (on(p.value)) out.set(p.subject, (out.get(p.subject) ?? 0) + (p.to - p.from))
  return out
}

// How many periods of each subject begin with an "on" value inside the window.
export function starts(list: Period[], w: DayWindow, on: (value: string) => boolean): Map<string, number> {
  const out = new Map<string, number>()
  for (const p of list) if (on(p.value) && (w.end <= 0 || p.from > w.start)) out.set(p.subject, (out.get(p.subject) ?? 0) + 1)
  return out
}

export const isOn = (v: string) => v !== '' && v !== '0' && v.toLowerCase() !== 'false'

export const countBy = (rows: Row[] | undefined, w: DayWindow, key: (r: Row) => string) => sumBy(rows, w, key, () => 1)

// A column of a page's table (PlTable).
export interface Column {
  key: string
  label: string
  // app: the row's name with its identifier under it; num, bytes and span are numbers, and time
  // (Unix seconds, shown by `show`) sorts as one; share is a percentage drawn as a bar.
  kind?: 'app' | 'text' | 'num' | 'bytes' | 'span' | 'time' | 'share'
  // A display form of its own (the sort still uses the value).
  show?: (row: TableRow) => string
}

// One table row per app of the figures (column → app → value); `keep` chooses the apps.
export interface TableRow {
  key: string
  app?: string
  name?: string
  [column: string]: unknown
}
export function appRows(names: AppNames, figures: Record<string, Map<string, number>>, keep?: (id: string) => boolean): TableRow[] {
  const ids = new Set<string>()
  for (const m of Object.values(figures)) for (const k of m.keys()) ids.add(k)
  return [...ids]
    .filter((id) => !keep || keep(id))
    .map((id) => {
      const r: TableRow = { key: id, app: id, name: names.name(id) }
      for (const [column, m] of Object.entries(figures)) r[column] = m.get(id) ?? 0
      return r
    })
}

// The largest value per key.
export function maxBy(rows: Row[] | undefined, w: DayWindow, key: (r: Row) => string, value: (r: Row) => number) {
  const out = new Map<string, number>()
  for (const r of inDay(rows, w)) {
    const k = key(r)
    if (k) out.set(k, Math.max(out.get(k) ?? -Infinity, value(r)))
  }
  return out
}

export const total = (m: Map<string, number>) => [...m.values()].reduce((a, b) => a + b, 0)

// The energy the accounting tables give each app over the window, by lower-case app identifier
// (the components energy is accounted to are not apps).
export function appEnergy(tables: Tables, w: DayWindow): Map<string, number> {
  const energy = tables.PLAccountingOperator_Aggregate_RootNodeEnergy ?? []
  const roots = new Set(energy.map((r) => num(r.RootNodeID)))
  const byNode = new Map<number, number>()
  for (const r of energy) {
    const id = num(r.NodeID)
    if (roots.has(id) || !w.has(time(r))) continue
    byNode.set(id, (byNode.get(id) ?? 0) + Math.max(0, num(r.Energy)))
  }
  const out = new Map<string, number>()
  for (const n of tables.PLAccountingOperator_EventNone_Nodes ?? []) {
    const e = byNode.get(num(n.ID))
    const id = text(n.Name).toLowerCase()
    if (e && id) out.set(id, (out.get(id) ?? 0) + e)
  }
  return out
}

// ---- series for the charts ----
export interface Points {
  x: number[]
  y: (number | null)[]
}

// The values of the window's rows at their times.
export function pointsOf(rows: Row[] | undefined, w: DayWindow, value: (r: Row) => number): Points {
  const list = inDay(timed(rows), w).sort((a, b) => time(a) - time(b))
  return { x: list.map(time), y: list.map(value) }
}

// A series of a page's chart (PlChart).
export interface ChartSeries {
  label: string
  color: string
  points: Points
  step?: boolean
  // 'y2': drawn against the right-hand scale.
  scale?: 'y' | 'y2'
  fill?: boolean
}

// A shaded stretch of a chart (Unix seconds).
export interface Band {
  from: number
  to: number
  fill: string
}

// A state over the day as steps: the state in force at the window's start, each change, and the
// last state held to the end of the day's data.
export function stepsOf(rows: Row[] | undefined, w: DayWindow, value: (r: Row) => number): Points {
  const list = timed(rows).sort((a, b) => time(a) - time(b))
  const x: number[] = []
  const y: number[] = []
  let before: Row | undefined
  for (const r of list) {
    const t = time(r)
    if (w.end > 0 && t < w.start) before = r
    else if (w.has(t)) {
      x.push(t)
      y.push(value(r))
    }
  }
  if (w.end > 0) {
    if (before && (!x.length || x[0] > w.start)) {
      x.unshift(w.start)
      y.unshift(value(before))
    }
    if (y.length && x[x.length - 1] < w.dataEnd) {
      x.push(w.dataEnd)
      y.push(y[y.length - 1])
    }
  }
  return { x, y }
}

// Several series on one time axis (missing values null).
export function joinPoints(list: Points[]): (number | null)[][] {
  const xs = [...new Set(list.flatMap((p) => p.x))].sort((a, b) => a - b)
  const at = list.map((p) => new Map(p.x.map((x, i) => [x, p.y[i]])))
  return [xs, ...at.map((m) => xs.map((x) => (m.has(x) ? m.get(x)! : null)))]
}

// ---- display forms ----
// A span of seconds, in the page's one form.
export const span = formatSpan

export const clock = (t: number, w: DayWindow, seconds = false) => formatDeviceClock(t, w.offset, seconds)

export function zoneText(z: Zone | null): string {
  if (!z || !z.Found) return tp('bt_zone_none')
  const o = Math.abs(z.OffsetSeconds)
  const hh = String(Math.floor(o / 3600)).padStart(2, '0')
  const mm = String(Math.floor((o % 3600) / 60)).padStart(2, '0')
  return `UTC${z.OffsetSeconds < 0 ? '−' : '+'}${hh}:${mm}`
}

// The day key before a day key ("" when it does not parse).
export function dayBefore(day: string): string {
  const before = new Date(Date.parse(`${day}T00:00:00Z`) - 86400000)
  return Number.isFinite(before.getTime()) ? before.toISOString().slice(0, 10) : ''
}
