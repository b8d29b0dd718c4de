// Calls to bound methods by id, their replies, and the wrapper every generated stub goes through.
import { installTransport, send } from './transport'
import { dispatchEvent } from './events'
import { t } from '../i18n'

export interface ResultEnvelope {
  Status: number
  Data: unknown
  Error: string
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void; timer?: ReturnType<typeof setTimeout> }
const pending = new Map<string, Pending>()

function newCallId(prefix: string | number): string {
  const random = () => crypto.getRandomValues(new Uint32Array(1))[0]
  let id: string
  do id = `${prefix}-${random()}`
  while (pending.has(id))
  return id
}

function onReply(json: string): void {
  let reply: { callbackid?: string; result?: unknown; error?: string }
  try {
    reply = JSON.parse(json)
  } catch (e) {
    console.error('unreadable reply', e)
    return
  }
  const p = reply.callbackid !== undefined ? pending.get(reply.callbackid) : undefined
  if (!p) {
    console.error(`reply for a call that is not pending: ${reply.callbackid}`)
    return
  }
  pending.delete(reply.callbackid!)
  if (p.timer) clearTimeout(p.timer)
  if (reply.error !== undefined) p.reject(reply.error)
  else p.resolve(reply.result)
}

installTransport({
  callback: onReply,
  event: (json) => {
    const ev = JSON.parse(json) as { name: string; data: unknown[] }
    dispatchEvent(ev.name, ev.data ?? [])
  },
  // The program has gone: no pending call will be answered any more.
  closed: () => {
    for (const [id, p] of pending) {
      if (p.timer) clearTimeout(p.timer)
      p.reject(`the connection to the program closed. Request ID: ${id}`)
    }
    pending.clear()
  },
})

function start(kind: 'c' | 'r', body: Record<string, unknown>, callId: string, timeout?: number): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const entry: Pending = { resolve, reject }
    if (timeout && timeout > 0)
      entry.timer = setTimeout(() => {
        pending.delete(callId)
        reject(`Call to method ${body.id ?? body.op} timed out. Request ID: ${callId}`)
      }, timeout)
    pending.set(callId, entry)
    try {
      send(kind + JSON.stringify({ ...body, callbackID: callId }))
    } catch (e) {
      pending.delete(callId)
      if (entry.timer) clearTimeout(entry.timer)
      throw e
    }
  })
}

// The bridge's call: method id, arguments, optional timeout in milliseconds.
export function ObfuscatedCall(id: number, args: unknown[], timeout?: number): Promise<unknown> {
  const callId = newCallId(id)
  return start('c', { id, args }, callId, timeout)
}

// The shell's own page functions (window buttons, clipboard, links, file drop).
export function runtimeCall(op: string, args: unknown[] = []): Promise<unknown> {
  return start('r', { op, args }, newCallId(op))
}

// Every bound method is called through here: a rejected call becomes a failure envelope with the
// page's own CALL_FAILED text, so page code handles it like any backend failure.
export async function callMethod(id: number, name: string, args: unknown[]): Promise<ResultEnvelope> {
  let call: Promise<unknown>
  try {
    call = ObfuscatedCall(id, args)
  } catch (e) {
    console.error(name, e)
    return undefined as unknown as ResultEnvelope
  }
  try {
    return (await call) as ResultEnvelope
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e)
    console.error(name, 'rejected:', message)
    return { Status: 1, Data: t('CALL_FAILED'), Error: message }
  }
}

export function pendingCalls(): number {
  return pending.size
}
