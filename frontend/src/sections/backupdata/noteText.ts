// A note's text as its export holds it, for the views that list notes: the list read carries only
// the stored title and preview, so the whole text comes from the one-note read.
import { backup } from '../../generated/bindings'

export interface NoteRead {
  html: string
  body: string
}

// One note with its page and plain text; null when it cannot be read.
export async function readNote(unbackPath: string, id: number): Promise<NoteRead | null> {
  let r
  try {
    r = await backup.ReadUnbackNote(unbackPath, id)
  } catch {
    return null
  }
  const d = r && r.Status === 0 ? (r.Data as { HTML?: unknown; Body?: unknown } | null) : null
  if (!d) return null
  return { html: typeof d.HTML === 'string' ? d.HTML : '', body: typeof d.Body === 'string' ? d.Body : '' }
}

// The start of a text for a title: its first line that holds anything, cut with an ellipsis.
export function startOfText(text: string, max = 60): string {
  const line = text.split('\n').map((l) => l.trim()).find((l) => l) ?? ''
  const chars = [...line]
  return chars.length > max ? chars.slice(0, max).join('') + '…' : line
}

// Reads the texts of these notes, a few at a time, handing each to `found` as it comes;
// `current` ends the reading once the view has moved on.
export async function readNoteTexts(unbackPath: string, ids: number[], found: (id: number, body: string) => void, current: () => boolean) {
  let next = 0
  const worker = async () => {
    while (next < ids.length && current()) {
      const id = ids[next++]
      const n = await readNote(unbackPath, id)
      if (current()) found(id, n ? n.body : '')
    }
  }
  await Promise.all([worker(), worker(), worker(), worker()])
}
