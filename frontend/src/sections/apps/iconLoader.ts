// App icons for every list of the page: ids asked for within 16 ms are collected and asked in
// batches of at most 60 (normal and forced requests apart). An id the answer does not list as
// pending is settled at once, with its icon or with none; a pending one waits for an
// "appIconUpdate" event naming it in "done", or 25 s. A hot event replaces icons already held.
import { reactive } from 'vue'
import { deviceApp } from '../../generated/bindings'
import { EventsOn } from '../../runtime/events'
import { servedUrl } from '../../runtime/transport'

const collectMs = 16
const batchSize = 60
const pendingMs = 25000

// id -> icon URL; '' once settled without an icon. Absent: not settled yet.
export const icons = reactive<Record<string, string>>({})

const queued = { normal: new Set<string>(), forced: new Set<string>() }
const waiting = new Map<string, ReturnType<typeof setTimeout>>()
let timer: ReturnType<typeof setTimeout> | undefined
let generation = 0

// The icon addresses of an answer, as the page may load them.
const servedIcons = (icons: Record<string, string> | undefined) =>
  Object.fromEntries(Object.entries(icons ?? {}).map(([id, url]) => [id, url && servedUrl(url)]))

export function requestIcon(id: string, force = false): void {
  if (!id || (!force && (id in icons || waiting.has(id)))) return
  ;(force ? queued.forced : queued.normal).add(id)
  if (!timer) timer = setTimeout(flush, collectMs)
}

// Another device: its icons differ.
export function resetIcons(): void {
  generation++
  for (const t of waiting.values()) clearTimeout(t)
  waiting.clear()
  for (const k of Object.keys(icons)) delete icons[k]
  queued.normal.clear()
  queued.forced.clear()
}

function settle(id: string, url: string | undefined): void {
  const t = waiting.get(id)
  if (t) clearTimeout(t)
  waiting.delete(id)
  icons[id] = url ?? ''
}

async function ask(ids: string[], force: boolean, gen: number): Promise<void> {
  const r = await deviceApp.GetAppIcons(ids, force)
  if (gen !== generation) return
  const data = (r && r.Status === 0 ? r.Data : null) as { icons?: Record<string, string>; pending?: string[] | null } | null
  const got = servedIcons(data?.icons)
  const pending = new Set(data?.pending ?? [])
  for (const id of ids) {
    if (!pending.has(id)) {
      settle(id, got[id])
      continue
    }
    if (got[id]) icons[id] = got[id]
    if (!waiting.has(id)) waiting.set(id, setTimeout(() => settle(id, icons[id]), pendingMs))
  }
}

function flush(): void {
  timer = undefined
  const gen = generation
  for (const [set, force] of [[queued.normal, false], [queued.forced, true]] as const) {
    const ids = [...set]
    set.clear()
    for (let i = 0; i < ids.length; i += batchSize) void ask(ids.slice(i, i + batchSize), force, gen)
  }
}

EventsOn('appIconUpdate', (ev: { icons?: Record<string, string>; done?: string[]; hot?: boolean }) => {
  if (!ev || typeof ev !== 'object') return
  const got = servedIcons(ev.icons)
  if (ev.hot) {
    for (const [id, url] of Object.entries(got)) if (id in icons && url) icons[id] = url
    return
  }
  for (const id of ev.done ?? []) if (waiting.has(id)) settle(id, got[id] || icons[id])
})
