// How the page reaches the backend: the window's script message handler, or, when the page is
// opened in a browser through the program's loopback transport, a WebSocket. Replies and events
// come back as one of two fixed script forms; in the browser they are decoded here, never run.

const REPLY_FN = 'window._tovrax.callback('
const EVENT_FN = 'window._tovrax.event('

type Handlers = { callback: (json: string) => void; event: (json: string) => void; closed: () => void }

interface WebkitWindow {
  webkit?: { messageHandlers?: { tovrax?: { postMessage: (m: string) => void } } }
  _tovrax?: Pick<Handlers, 'callback' | 'event'>
}

const w = window as unknown as WebkitWindow

export const inWindow = !!w.webkit?.messageHandlers?.tovrax

// In the browser the program hands this tab its secret in the address's fragment, which no
// request carries. The page takes it, drops it from the address bar and keeps it for this tab
// (storage is bound to this origin, port included; a reload finds it there). It goes only into
// the addresses the page itself makes: no cookie, which every other server on 127.0.0.1 would get.
const TOKEN_KEY = 'tovrax.token'
function takeToken(): string {
  const given = new URLSearchParams(location.hash.slice(1)).get('token')
  if (given) {
    history.replaceState(history.state, '', location.pathname + location.search)
    try {
      sessionStorage.setItem(TOKEN_KEY, given)
    } catch {
      /* storage off: the token lasts as long as this page */
    }
    return given
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}
const token = inWindow ? '' : takeToken()

// The address of something the program serves besides the page's own code (a local file, an app
// icon), with what the program needs to serve it.
export function servedUrl(url: string): string {
  if (inWindow || !url.startsWith('/')) return url
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`
}

let socket: WebSocket | null = null
let queue: string[] = []
// Why the connection closed: 'ended' once it was open (the program has gone), 'refused' when it
// never opened. The page itself came from the program, so a socket that never opens is the
// program refusing this tab: the address was opened without the program's own link (a bookmark
// of the bare address), which carries the key.
export type ClosedReason = 'ended' | 'refused'
const closedListeners: ((reason: ClosedReason) => void)[] = []

// Called once the connection to the program has closed, with the reason.
export function onTransportClosed(cb: (reason: ClosedReason) => void): void {
  closedListeners.push(cb)
}

function decodeScript(script: string, handlers: Handlers): void {
  for (const [fn, deliver] of [
    [REPLY_FN, handlers.callback],
    [EVENT_FN, handlers.event],
  ] as const) {
    if (script.startsWith(fn) && script.endsWith(');')) {
      const literal = JSON.parse(script.slice(fn.length, -2))
      if (typeof literal === 'string') deliver(literal)
      return
    }
  }
  console.error('unexpected message from the backend')
}

function connect(handlers: Handlers): void {
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${servedUrl('/_tovrax/ws')}`
  socket = new WebSocket(url)
  let opened = false
  socket.onopen = () => {
    opened = true
    for (const m of queue) socket!.send(m)
    queue = []
  }
  socket.onmessage = (e) => {
    if (typeof e.data === 'string') decodeScript(e.data, handlers)
  }
  socket.onclose = (e) => {
    socket = null
    handlers.closed()
    // The program refuses a tab without its key by closing the socket as a policy violation.
    const reason: ClosedReason = opened && token && e.code !== 1008 ? 'ended' : 'refused'
    for (const cb of closedListeners) cb(reason)
  }
}

export function installTransport(handlers: Handlers): void {
  w._tovrax = { callback: handlers.callback, event: handlers.event }
  if (!inWindow) connect(handlers)
}

// Sends one message ("c" + call, "r" + runtime operation) to the backend.
export function send(message: string): void {
  if (inWindow) {
    w.webkit!.messageHandlers!.tovrax!.postMessage(message)
    return
  }
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(message)
  else if (socket && socket.readyState === WebSocket.CONNECTING) queue.push(message)
  else throw new Error('the backend is not reachable')
}
