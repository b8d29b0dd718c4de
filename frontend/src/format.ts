// Display forms shared by the sections: every size, date and time the page shows goes through
// these, so that one thing reads the same everywhere.
import { language, t } from './i18n'

// A byte count in decimal units, as the device and the disks count them: "512 B", "45.8 MB",
// "137.4 GB". "" for what is not a count.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return ''
  const units = ['B', 'kB', 'MB', 'GB', 'TB', 'PB']
  let v = bytes
  let i = 0
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000
    i++
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`
}

// A size text in the device's own form ("137.4GB", "1.5kB", "999B") as bytes; NaN otherwise.
export function parseSize(text: string): number {
  const m = /^\s*([\d.]+)\s*([kKMGTPE]?)B\s*$/.exec(text ?? '')
  if (!m) return NaN
  return Number(m[1]) * 1000 ** ' kMGTPE'.indexOf((m[2] || ' ').replace('K', 'k'))
}

// Dates and times, in local time and 24 hours, in one form for both languages: "2026-01-01",
// "14:01" and "2026-01-01 14:01". `when` is Unix seconds or a Date. No time (0, nothing) gives "";
// a time from outside that the page's clock cannot hold (not a number, or beyond the range a Date
// holds) gives `unknownTime`: these never throw, whatever a device, a backup or a recording holds.
type When = number | Date

export const unknownTime = '—'

function toDate(when: When): Date | null | typeof unknownTime {
  if (typeof when === 'number') {
    if (when === 0) return null
    const d = new Date(when * 1000)
    return Number.isFinite(d.getTime()) ? d : unknownTime
  }
  if (!(when instanceof Date)) return null
  return Number.isFinite(when.getTime()) ? when : unknownTime
}

const pad = (n: number) => String(n).padStart(2, '0')

export function formatDate(when: When): string {
  const d = toDate(when)
  if (!d || d === unknownTime) return d ?? ''
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

// Seconds only where a chart's samples are seconds apart.
export function formatClock(when: When, seconds = false): string {
  const d = toDate(when)
  if (!d || d === unknownTime) return d ?? ''
  return `${pad(d.getHours())}:${pad(d.getMinutes())}${seconds ? ':' + pad(d.getSeconds()) : ''}`
}

export function formatDateTime(when: When): string {
  const d = toDate(when)
  if (!d || d === unknownTime) return d ?? ''
  return `${formatDate(d)} ${formatClock(d)}`
}

// The local time a backup record is named after ("2026-12-31_16-20-05", a clash suffix after it)
// in the same form; other names as they are.
export function formatRecordName(name: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})/.exec(name)
  if (!m) return name
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number)
  return formatDateTime(new Date(y, mo - 1, d, h, mi, s))
}

// A period from one time to another, the day written once when both fall on it:
// "2026-01-01 09:00 – 11:00", "2026-01-01 22:00 – 2026-01-02 06:00".
export function formatPeriod(from: When, to: When): string {
  const a = formatDateTime(from), b = formatDateTime(to)
  if (!b || a === b) return a
  if (!a) return b
  if (a === unknownTime || b === unknownTime) return `${a} – ${b}`
  return formatDate(from) === formatDate(to) ? `${a} – ${formatClock(to)}` : `${a} – ${b}`
}

// A person's name from its parts: family name first and without a space when the name is written
// in Chinese, Japanese or Korean script ("王美玲"), given name first otherwise ("Mei Wang").
const cjk = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]/
export function formatPersonName(given: string, family: string): string {
  const g = (given ?? '').trim(), f = (family ?? '').trim()
  return cjk.test(g + f) ? f + g : [g, f].filter(Boolean).join(' ')
}

// A label and its value in the page's language: "Latest month: 47,280 steps", "最近一个月：47,280 步"
// (Chinese takes the full-width colon, without a space).
export function formatLabelled(label: string, value: string): string {
  return language.value === 'zh-CN' ? `${label}：${value}` : `${label}: ${value}`
}

// A time of day as a device's clock showed it: Unix seconds moved by the device's offset from UTC
// (seconds east), "14:05" or "14:05:09"; `unknownTime` for one the clock cannot hold.
export function formatDeviceClock(unixSeconds: number, offsetSeconds: number, withSeconds = false): string {
  const d = new Date((unixSeconds + offsetSeconds) * 1000)
  if (!Number.isFinite(d.getTime())) return unknownTime
  const s = d.toISOString()
  return withSeconds ? s.slice(11, 19) : s.slice(11, 16)
}

// A span of seconds in one form for the whole page: "45 s", "4 min 48 s", "16 min", "2 h 5 min".
export function formatSpan(seconds: number): string {
  if (!Number.isFinite(seconds)) return unknownTime
  const s = Math.max(0, Math.round(seconds))
  if (s < 60) return t('span_seconds', s)
  if (s < 3600) return s % 60 ? t('span_minutes_seconds', Math.floor(s / 60), s % 60) : t('span_minutes', s / 60)
  const m = Math.round(s / 60)
  return t('span_hours_minutes', Math.floor(m / 60), m % 60)
}
