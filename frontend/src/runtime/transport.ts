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

let socket: WebSocket | null = null
let queue: string[] = []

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
  const token = new URLSearchParams(location.search).get('token') ?? ''
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/_tovrax/ws?token=${encodeURIComponent(token)}`
  socket = new WebSocket(url)
  socket.onopen = () => {
    for (const m of queue) socket!.send(m)
    queue = []
  }
  socket.onmessage = (e) => {
    if (typeof e.data === 'string') decodeScript(e.data, handlers)
  }
  socket.onclose = () => {
    socket = null
    handlers.closed()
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
