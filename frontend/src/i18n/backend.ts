// Texts the backend translated, shown in the page's current language. The backend answers in the
// language it had when it answered; a text the page keeps (an inline failure, a notice) is found
// again in the backend's catalogues by its words, and shown from the other catalogue after a
// switch. Texts with filled-in parts (%s, %d) are matched by their fixed words and keep those
// parts. A text the catalogues do not hold (a raw error, a file name) stays as it came.
import { backendTexts } from '../generated/backendTexts'
import type { Language } from './index'

interface Found {
  id: string
  args: string[]
}
interface Template {
  id: string
  pattern: RegExp
}

let exact: Map<string, string | null> | null = null
let templates: Template[] = []
const hole = /%[sd]/g

function index() {
  exact = new Map()
  templates = []
  for (const table of Object.values(backendTexts)) {
    for (const [id, text] of Object.entries(table)) {
      if (hole.test(text)) {
        hole.lastIndex = 0
        const parts = text.split(hole).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
        templates.push({ id, pattern: new RegExp('^' + parts.join('([\\s\\S]+?)') + '$') })
        continue
      }
      // One text that two ids share cannot tell which one it was.
      const had = exact.get(text)
      exact.set(text, had === undefined || had === id ? id : null)
    }
  }
}

function find(text: string): Found | null {
  if (!exact) index()
  const id = exact!.get(text)
  if (id) return { id, args: [] }
  if (id === null) return null
  for (const t of templates) {
    const m = t.pattern.exec(text)
    if (m) return { id: t.id, args: m.slice(1) }
  }
  return null
}

export function backendTextIn(language: Language, text: string): string {
  if (!text) return text
  const found = find(text)
  if (!found) return text
  const template = backendTexts[language][found.id]
  if (template === undefined) return text
  let i = 0
  return template.replace(hole, () => found.args[i++] ?? '')
}
