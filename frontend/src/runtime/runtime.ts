// The page's `runtime` object: the shell's own page functions.
import { runtimeCall } from './calls'
import { EventsOn } from './events'
import { servedUrl } from './transport'

export const runtime = {
  WindowMinimise: () => runtimeCall('WindowMinimise'),
  WindowMaximise: () => runtimeCall('WindowMaximise'),
  WindowUnmaximise: () => runtimeCall('WindowUnmaximise'),
  WindowToggleMaximise: () => runtimeCall('WindowToggleMaximise'),
  WindowIsMaximised: () => runtimeCall('WindowIsMaximised') as Promise<boolean>,
  WindowStartDrag: () => runtimeCall('WindowStartDrag'),
  Quit: () => runtimeCall('Quit'),
  BrowserOpenURL: (url: string) => runtimeCall('BrowserOpenURL', [url]),
  ClipboardGetText: () => runtimeCall('ClipboardGetText') as Promise<string>,
  ClipboardSetText: (text: string) => runtimeCall('ClipboardSetText', [text]),
  // Files dropped on the window, with their paths on the computer.
  OnFileDrop: (cb: (x: number, y: number, paths: string[]) => void) => {
    void runtimeCall('FileDropEnable', [true])
    return EventsOn('tovrax:file-drop', cb)
  },
  OnFileDropOff: () => runtimeCall('FileDropEnable', [false]),
}

// The URL path under which the asset server serves a local file: "\" becomes "/", a drive letter
// loses its ":", each segment is percent-encoded and a leading "/" is added when missing (in the
// browser with the tab's token in its query).
export function localFileUrl(path: string): string {
  let p = path.replace(/\\/g, '/').replace(/^([A-Za-z]):/, '$1')
  const encoded = p.split('/').map(encodeURIComponent).join('/')
  return servedUrl(encoded.startsWith('/') ? encoded : '/' + encoded)
}
