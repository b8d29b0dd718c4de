// The monitor's charts from records by kind: the same function draws a live session and a
// re-opened recording, so both show the same points.
import { tm, type MonitorMessageId } from './messages'
import { formatSize } from '../../format'

export type Kind = 'system' | 'gpu' | 'network' | 'energy' | 'core'
export type Metric = 'cpu' | 'memory' | 'disk' | 'gpu' | 'fps' | 'caton' | 'network' | 'energy'
export type Rec = Record<string, any>
export type Records = Partial<Record<Kind, Rec[]>>

export const metrics: Metric[] = ['cpu', 'memory', 'disk', 'gpu', 'fps', 'caton', 'network', 'energy']
// The listener that feeds each metric.
export const serviceOf: Record<Metric, Kind> = {
  cpu: 'system',
  memory: 'system',
  disk: 'system',
  gpu: 'gpu',
  fps: 'gpu',
  caton: 'core',
  network: 'network',
  energy: 'energy',
}
export const kinds: Kind[] = ['system', 'gpu', 'network', 'energy', 'core']

// How a chart's numbers read: a percentage, bytes, bytes or a count per second, a plain number.
export type Form = 'percent' | 'size' | 'sizeRate' | 'countRate' | 'plain'

export interface ChartLine {
  label: MonitorMessageId
  // null where the sample holds no value: a gap, never a zero.
  values: (number | null)[]
  // Drawn against the chart's second axis (`unit2`, `form2`), for counts beside a percentage or bytes.
  second?: boolean
}
// A figure shown beside the chart: the newest value of a total that is not drawn.
export interface ChartFact {
  label: MonitorMessageId
  value: number | null
}
export interface Chart {
  metric: Metric
  unit: MonitorMessageId
  unit2?: MonitorMessageId
  form: Form
  form2?: Form
  xs: number[]
  lines: ChartLine[]
  facts?: ChartFact[]
  cores?: number // the device's CPU count, beside the CPU chart
  // Energy: the processes the records hold values for, when the one shown has none.
  recordedPids?: number[]
  // Their names, for the chart's words (filled in by the view, which knows the process list).
  recordedNames?: string[]
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0)
// A value the sample holds, or null when it holds none (absent, or not a number).
function val(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v)
    return Number.isFinite(n) ? n : null
  }
  return null
}

// A sample's time: the members the listeners write, and the forms older recordings carry.
function timeOf(r: Rec): number {
  return num(r?.timestamp ?? r?.timeStamp ?? r?.Timestamp ?? r?.Update?.timestamp ?? r?.update?.timestamp)
}

function processRow(r: Rec, pid: number): Rec | undefined {
  const rows = Array.isArray(r?.processes) ? r.processes : []
  return rows.find((p: Rec) => num(p?.pid ?? p?.Pid) === pid)
}

// A member of the chosen process's row: none without the row; a recorded row leaves zeros out.
function processValue(r: Rec, pid: number, member: string): number | null {
  const row = processRow(r, pid)
  return row ? (val(row[member]) ?? 0) : null
}

// A network sample, flat or nested under its update.
function traffic(r: Rec): Rec {
  return r?.Update ?? r?.update ?? r ?? {}
}
// A member of a network sample under either key form (rxPackets, RxPackets).
function trafficValue(r: Rec, member: string): number | null {
  const t = traffic(r)
  return val(t[member] ?? t[member[0].toUpperCase() + member.slice(1)])
}

// An energy record's member of a pid, under either key form.
function energyOf(r: Rec, pid: number): Rec | undefined {
  return r?.[String(pid)] ?? r?.[`uint64{${pid}}`]
}

// The pids an energy record holds a value for, under either key form.
function energyPids(r: Rec): number[] {
  const out: number[] = []
  for (const [k, v] of Object.entries(r ?? {})) {
    const m = /^(\d+)$|^uint64\{(\d+)\}$/.exec(k)
    if (m && val((v as Rec)?.['energy.cost']) !== null) out.push(Number(m[1] ?? m[2]))
  }
  return out
}

// The eight memory amounts of a system sample, as drawn (the physical size is a fact beside them).
const memoryLines: [string, MonitorMessageId][] = [
  ['usedMemory', 'mon_line_used'],
  ['appMemory', 'mon_line_app_memory'],
  ['wiredMemory', 'mon_line_wired'],
  ['compressed', 'mon_line_compressed'],
  ['cachedFiles', 'mon_line_cached'],
  ['freeMemory', 'mon_line_free'],
  ['swapUsed', 'mon_line_swap'],
]

function lastOf(values: (number | null)[]): number | null {
  for (let i = values.length - 1; i >= 0; i--) if (values[i] !== null) return values[i]
  return null
}

// A chart's number in the page's forms: sizes in its decimal units, rates per second.
export function formatValue(v: number | null, form: Form): string {
  if (v === null || !Number.isFinite(v)) return '–'
  const plain = Number.isInteger(v) ? String(v) : v.toFixed(2)
  switch (form) {
    case 'percent':
      return `${Number.isInteger(v) ? v : v.toFixed(1)}%`
    case 'size':
      return formatSize(v)
    case 'sizeRate':
      return tm('mon_per_second', formatSize(v))
    case 'countRate':
      return tm('mon_per_second', Math.round(v))
    default:
      return plain
  }
}

// The chart holds no value at all (points without data, or no points).
export function chartIsEmpty(c: Chart): boolean {
  return c.lines.every((l) => l.values.every((v) => v === null))
}

export function buildChart(metric: Metric, records: Records, pid: number, cpuCount = 0): Chart {
  const rs = records[serviceOf[metric]] ?? []
  const xs = rs.map(timeOf)
  const col = (f: (r: Rec) => number | null) => rs.map(f)
  const hasPid = pid >= 0
  switch (metric) {
    case 'cpu': {
      const lines: ChartLine[] = [{ label: 'mon_line_system', values: col((r) => val(r?.sysCPUInfo?.totalLoad)) }]
      if (hasPid) lines.push({ label: 'mon_line_process', values: col((r) => processValue(r, pid, 'cpuUsage')) })
      return { metric, unit: 'mon_unit_percent', form: 'percent', xs, lines, cores: cpuCount > 0 ? cpuCount : undefined }
    }
    case 'memory': {
      const lines: ChartLine[] = memoryLines.map(([m, label]) => ({ label, values: col((r) => val(r?.sysMemInfo?.[m])) }))
      if (hasPid) lines.push({ label: 'mon_line_process', values: col((r) => processValue(r, pid, 'physFootprint')) })
      const facts: ChartFact[] = [{ label: 'mon_fact_physical', value: lastOf(col((r) => val(r?.sysMemInfo?.physMemSize))) }]
      return { metric, unit: 'mon_unit_size', form: 'size', xs, lines, facts }
    }
    case 'disk':
      return {
        metric,
        unit: 'mon_unit_size_rate',
        form: 'sizeRate',
        xs,
        lines: [
          { label: 'mon_line_read_rate', values: col((r) => val(r?.sysDiskInfo?.readOps)) },
          { label: 'mon_line_write_rate', values: col((r) => val(r?.sysDiskInfo?.writeOps)) },
        ],
        facts: [
          { label: 'mon_fact_data_read', value: lastOf(col((r) => val(r?.sysDiskInfo?.dataRead))) },
          { label: 'mon_fact_data_written', value: lastOf(col((r) => val(r?.sysDiskInfo?.dataWritten))) },
        ],
      }
    case 'gpu':
      return {
        metric,
        unit: 'mon_unit_percent',
        form: 'percent',
        xs: rs.map((r) => num(r?.gpuInfo?.timeStamp ?? timeOf(r))),
        lines: [
          { label: 'mon_line_device', values: col((r) => val(r?.gpuInfo?.deviceUtilization)) },
          { label: 'mon_line_renderer', values: col((r) => val(r?.gpuInfo?.rendererUtilization)) },
          { label: 'mon_line_tiler', values: col((r) => val(r?.gpuInfo?.tilerUtilization)) },
        ],
      }
    case 'fps':
      return {
        metric,
        unit: 'mon_unit_fps',
        form: 'plain',
        xs: rs.map((r) => num(r?.fpsInfo?.timeStamp ?? timeOf(r))),
        lines: [{ label: 'mon_line_fps', values: col((r) => val(r?.fpsInfo?.fps)) }],
      }
    case 'caton':
      return {
        metric,
        unit: 'mon_unit_stutter_percent',
        unit2: 'mon_unit_jank_count',
        form: 'plain',
        form2: 'plain',
        xs,
        lines: [
          { label: 'mon_line_stutter', values: col((r) => { const v = val(r?.stutter); return v === null ? null : v * 100 }) },
          { label: 'mon_line_jank', values: col((r) => val(r?.jank)), second: true },
          { label: 'mon_line_big_jank', values: col((r) => val(r?.big_jank)), second: true },
        ],
      }
    case 'network':
      return {
        metric,
        unit: 'mon_unit_size_rate_left',
        unit2: 'mon_unit_packets',
        form: 'sizeRate',
        form2: 'countRate',
        xs: rs.map((r) => num(traffic(r).timestamp ?? timeOf(r))),
        lines: [
          { label: 'mon_line_rx', values: col((r) => trafficValue(r, 'rxBytes')) },
          { label: 'mon_line_tx', values: col((r) => trafficValue(r, 'txBytes')) },
          { label: 'mon_line_rx_packets', values: col((r) => trafficValue(r, 'rxPackets')), second: true },
          { label: 'mon_line_tx_packets', values: col((r) => trafficValue(r, 'txPackets')), second: true },
        ],
      }
    case 'energy': {
      // The device reports energy per process: without the process's member there is no value,
      // and the chart names the processes that have one.
      const chart: Chart = {
        metric,
        unit: 'mon_unit_energy',
        form: 'plain',
        xs,
        lines: [{ label: 'mon_line_energy', values: col((r) => val(energyOf(r, pid)?.['energy.cost'])) }],
      }
      if (chartIsEmpty(chart)) {
        const pids = [...new Set(rs.flatMap(energyPids))].sort((a, b) => a - b)
        if (pids.length) chart.recordedPids = pids
      }
      return chart
    }
  }
}

// The metrics a re-opened recording shows: those it names, else those with data.
export function shownMetrics(view: Rec): Metric[] {
  const named = Array.isArray(view?.shownItems) ? (view.shownItems as string[]) : []
  const known = metrics.filter((m) => named.includes(m))
  if (known.length) return known
  return metrics.filter((m) => Array.isArray(view?.[serviceOf[m]]) && view[serviceOf[m]].length > 0)
}

// What the charts keep of a live system sample: what they draw, and only the chosen process.
export function slimSystemSample(s: Rec, pid: number): Rec {
  const row = pid >= 0 ? processRow(s, pid) : undefined
  const mem = s?.sysMemInfo ?? {}
  const disk = s?.sysDiskInfo ?? {}
  return {
    timestamp: s?.timestamp,
    sysCPUInfo: { totalLoad: s?.sysCPUInfo?.totalLoad },
    sysMemInfo: {
      physMemSize: mem.physMemSize, freeMemory: mem.freeMemory, usedMemory: mem.usedMemory, cachedFiles: mem.cachedFiles,
      swapUsed: mem.swapUsed, appMemory: mem.appMemory, wiredMemory: mem.wiredMemory, compressed: mem.compressed,
    },
    sysDiskInfo: { dataRead: disk.dataRead, dataWritten: disk.dataWritten, readOps: disk.readOps, writeOps: disk.writeOps },
    processes: row ? [{ pid: row.pid, cpuUsage: row.cpuUsage, physFootprint: row.physFootprint }] : [],
  }
}
