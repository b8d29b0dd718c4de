// Page-side listeners of the backend's named events.
type Listener = { cb: (...data: any[]) => void; remaining: number }
const listeners = new Map<string, Listener[]>()

// Listens `count` times (-1: for ever); returns a function that removes the listener.
export function EventsOnMultiple(name: string, cb: (...data: any[]) => void, count: number): () => void {
  const l: Listener = { cb, remaining: count }
  listeners.set(name, [...(listeners.get(name) ?? []), l])
  return () => listeners.set(name, (listeners.get(name) ?? []).filter((x) => x !== l))
}
export const EventsOn = (name: string, cb: (...data: any[]) => void) => EventsOnMultiple(name, cb, -1)
export const EventsOnce = (name: string, cb: (...data: any[]) => void) => EventsOnMultiple(name, cb, 1)
export function EventsOff(name: string, ...more: string[]): void {
  for (const n of [name, ...more]) listeners.delete(n)
}

export function dispatchEvent(name: string, data: unknown[]): void {
  const list = listeners.get(name)
  if (!list) return
  for (const l of [...list]) {
    if (l.remaining === 0) continue
    if (l.remaining > 0) l.remaining--
    try {
      l.cb(...data)
    } catch (e) {
      console.error(`listener of ${name} failed`, e)
    }
  }
  listeners.set(name, (listeners.get(name) ?? []).filter((l) => l.remaining !== 0))
}
