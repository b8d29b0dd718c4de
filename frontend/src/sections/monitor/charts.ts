// The monitor's charts from records by kind: the same function draws a live session and a
// re-opened recording, so both show the same points.
import type { MonitorMessageId } from './messages'

export type Kind = 'system' | 'gpu' | 'network' | 'energy' | 'core'
export type Metric = 'cpu' | 'memory' | 'gpu' | 'fps' | 'caton' | 'network' | 'energy'
export type Rec = Record<string, any>
export type Records = Partial<Record<Kind, Rec[]>>

export const metrics: Metric[] = ['cpu', 'memory', 'gpu', 'fps', 'caton', 'network', 'energy']
// The listener that feeds each metric.
export const serviceOf: Record<Metric, Kind> = {
  cpu: 'system',
  memory: 'system',
  gpu: 'gpu',
  fps: 'gpu',
  caton: 'core',
  network: 'network',
  energy: 'energy',
}
export const kinds: Kind[] = ['system', 'gpu', 'network', 'energy', 'core']

export interface ChartLine {
  label: MonitorMessageId
  values: number[]
  // Drawn against the chart's second axis (`unit2`), for counts beside a percentage.
  second?: boolean
}
export interface Chart {
  metric: Metric
  unit: MonitorMessageId
  unit2?: MonitorMessageId
  xs: number[]
  lines: ChartLine[]
  cores?: number // the device's CPU count, beside the CPU chart
}

const MiB = 1024 * 1024
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0)

// A sample's time: the members the listeners write, and the forms older recordings carry.
function timeOf(r: Rec): number {
  return num(r?.timestamp ?? r?.timeStamp ?? r?.Timestamp ?? r?.Update?.timestamp ?? r?.update?.timestamp)
}

function processRow(r: Rec, pid: number): Rec | undefined {
  const rows = Array.isArray(r?.processes) ? r.processes : []
  return rows.find((p: Rec) => num(p?.pid ?? p?.Pid) === pid)
}

// A network sample, flat or nested under its update.
function traffic(r: Rec): Rec {
  return r?.Update ?? r?.update ?? r ?? {}
}

// An energy record's member of a pid, under either key form.
function energyOf(r: Rec, pid: number): Rec | undefined {
  return r?.[String(pid)] ?? r?.[`uint64{${pid}}`]
}

export function buildChart(metric: Metric, records: Records, pid: number, cpuCount = 0): Chart {
  const rs = records[serviceOf[metric]] ?? []
  const xs = rs.map(timeOf)
  const col = (f: (r: Rec) => number) => rs.map(f)
  const hasPid = pid >= 0
  switch (metric) {
    case 'cpu': {
      const lines: ChartLine[] = [{ label: 'mon_line_system', values: col((r) => num(r?.sysCPUInfo?.totalLoad)) }]
      if (hasPid) lines.push({ label: 'mon_line_process', values: col((r) => num(processRow(r, pid)?.cpuUsage)) })
      return { metric, unit: 'mon_unit_percent', xs, lines, cores: cpuCount > 0 ? cpuCount : undefined }
    }
    case 'memory': {
      const lines: ChartLine[] = [{ label: 'mon_line_used', values: col((r) => num(r?.sysMemInfo?.usedMemory) / MiB) }]
      if (hasPid) lines.push({ label: 'mon_line_process', values: col((r) => num(processRow(r, pid)?.physFootprint) / MiB) })
      return { metric, unit: 'mon_unit_mib', xs, lines }
    }
    case 'gpu':
      return {
        metric,
        unit: 'mon_unit_percent',
        xs: rs.map((r) => num(r?.gpuInfo?.timeStamp ?? timeOf(r))),
        lines: [
          { label: 'mon_line_device', values: col((r) => num(r?.gpuInfo?.deviceUtilization)) },
          { label: 'mon_line_renderer', values: col((r) => num(r?.gpuInfo?.rendererUtilization)) },
          { label: 'mon_line_tiler', values: col((r) => num(r?.gpuInfo?.tilerUtilization)) },
        ],
      }
    case 'fps':
      return {
        metric,
        unit: 'mon_unit_fps',
        xs: rs.map((r) => num(r?.fpsInfo?.timeStamp ?? timeOf(r))),
        lines: [{ label: 'mon_line_fps', values: col((r) => num(r?.fpsInfo?.fps)) }],
      }
    case 'caton':
      return {
        metric,
        unit: 'mon_unit_stutter_percent',
        unit2: 'mon_unit_jank_count',
        xs,
        lines: [
          { label: 'mon_line_stutter', values: col((r) => num(r?.stutter) * 100) },
          { label: 'mon_line_jank', values: col((r) => num(r?.jank)), second: true },
          { label: 'mon_line_big_jank', values: col((r) => num(r?.big_jank)), second: true },
        ],
      }
    case 'network':
      return {
        metric,
        unit: 'mon_unit_kib',
        xs: rs.map((r) => num(traffic(r).timestamp ?? timeOf(r))),
        lines: [
          { label: 'mon_line_rx', values: col((r) => num(traffic(r).rxBytes) / 1024) },
          { label: 'mon_line_tx', values: col((r) => num(traffic(r).txBytes) / 1024) },
        ],
      }
    case 'energy':
      return {
        metric,
        unit: 'mon_unit_energy',
        xs,
        lines: [{ label: 'mon_line_energy', values: col((r) => num(energyOf(r, pid)?.['energy.cost'])) }],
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
  return {
    timestamp: s?.timestamp,
    sysCPUInfo: { totalLoad: s?.sysCPUInfo?.totalLoad },
    sysMemInfo: { usedMemory: s?.sysMemInfo?.usedMemory },
    processes: row ? [{ pid: row.pid, cpuUsage: row.cpuUsage, physFootprint: row.physFootprint }] : [],
  }
}
