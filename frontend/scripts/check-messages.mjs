// Fails the build when the page's two text tables do not hold the same ids (src/i18n/messages.ts).
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const file = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'i18n', 'messages.ts')
const text = readFileSync(file, 'utf8')

function idsOf(table) {
  const start = text.indexOf(`export const ${table}`)
  if (start < 0) throw new Error(`${file}: no table ${table}`)
  const body = text.slice(text.indexOf('{', text.indexOf('=', start)), text.indexOf('\n}', start))
  return [...body.matchAll(/^ {2}([A-Za-z_][A-Za-z0-9_]*):/gm)].map((m) => m[1])
}

const en = idsOf('enUS')
const zh = idsOf('zhCN')
const missing = (a, b) => a.filter((id) => !b.includes(id))
const dup = (a) => a.filter((id, i) => a.indexOf(id) !== i)
const problems = [
  ...missing(en, zh).map((id) => `zh-CN lacks ${id}`),
  ...missing(zh, en).map((id) => `en-US lacks ${id}`),
  ...dup(en).map((id) => `en-US holds ${id} twice`),
  ...dup(zh).map((id) => `zh-CN holds ${id} twice`),
]
if (problems.length) {
  console.error(`${file}:\n  ${problems.join('\n  ')}`)
  process.exit(1)
}
