// A note's text as its export holds it, for the views that list notes: the list read carries only
// the stored title and preview, so the whole text comes from the one-note read.
import { backup } from '../../generated/bindings'
import type { NoticeText } from '../../store'
import { readData } from './dataMessages'

// One note's page and plain text (both may be empty: a note can hold nothing), or why it could
// not be read.
export type NoteRead = { ok: true; html: string; body: string } | { ok: false; failure: NoticeText }

export async function readNote(unbackPath: string, id: number): Promise<NoteRead> {
  const r = await readData(backup.ReadUnbackNote(unbackPath, id))
  if (!r.ok) return r
  const d = (r.data ?? {}) as { HTML?: unknown; Body?: unknown }
  return { ok: true, html: typeof d.HTML === 'string' ? d.HTML : '', body: typeof d.Body === 'string' ? d.Body : '' }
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
      if (current()) found(id, n.ok ? n.body : '')
    }
  }
  await Promise.all([worker(), worker(), worker(), worker()])
}
