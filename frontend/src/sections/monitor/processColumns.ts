// The process attributes the device's sampler offers as columns of the chosen process: the ones
// the page knows get a label in both languages and their values the page's forms; any other keeps
// its key and its value as it comes.
import { formatSize } from '../../format'
import { tm, type MonitorMessageId } from './messages'

type AttrForm = 'size' | 'percent' | 'time' | 'count' | 'id' | 'plain'

const known: [string, AttrForm][] = [
  ['cpuUsage', 'percent'],
  ['cpuTotalUser', 'time'],
  ['cpuTotalSystem', 'time'],
  ['physFootprint', 'size'],
  ['memResidentSize', 'size'],
  ['memVirtualSize', 'size'],
  ['memRPrvt', 'size'],
  ['memRShrd', 'size'],
  ['memAnon', 'size'],
  ['memCompressed', 'size'],
  ['memPurgeable', 'size'],
  ['wiredSize', 'size'],
  ['diskBytesRead', 'size'],
  ['diskBytesWritten', 'size'],
  ['threadCount', 'count'],
  ['ctxSwitch', 'count'],
  ['intWakeups', 'count'],
  ['platIdleWakeups', 'count'],
  ['sysCallsUnix', 'count'],
  ['sysCallsMach', 'count'],
  ['machPortCount', 'count'],
  ['msgSent', 'count'],
  ['msgRecv', 'count'],
  ['faults', 'count'],
  ['vmPageIns', 'count'],
  ['powerScore', 'plain'],
  ['avgPowerScore', 'plain'],
  ['priority', 'plain'],
  ['nice', 'plain'],
  ['procStatus', 'plain'],
  ['appSleep', 'plain'],
  ['ppid', 'id'],
  ['pgid', 'id'],
  ['responsiblePID', 'id'],
  ['coalitionID', 'id'],
  ['uid', 'id'],
]
const formOf = new Map(known)

export function attributeLabel(key: string): string {
  return formOf.has(key) ? tm(`mon_attr_${key}` as MonitorMessageId) : key
}

const grouped = (n: number) => n.toLocaleString('en-US', { maximumFractionDigits: 2 })

// CPU times come in nanoseconds.
export function attributeValue(key: string, v: unknown): string {
  if (v === undefined || v === null || v === '') return '–'
  if (typeof v === 'object') return JSON.stringify(v)
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  if (!Number.isFinite(n)) return String(v)
  switch (formOf.get(key)) {
    case 'size':
      return formatSize(n)
    case 'percent':
      return `${n.toFixed(1)}%`
    case 'time':
      return tm('mon_seconds', grouped(Math.round(n / 1e7) / 100))
    case 'count':
      return grouped(Math.round(n))
    case 'id':
      return String(n)
    default:
      return grouped(n)
  }
}
