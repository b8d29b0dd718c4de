// Sample voice messages, SILK-encoded tones at 24000 Hz (build and benchmark time only):
//   node encode-tone.mjs <out.inc>            one second of 440 Hz, amplitude 8000, as a C++ byte table
//   node encode-tone.mjs --files <dir> <n>    n different one-second tones as dir/tone-<i>.silk
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { encode } from 'silk-wasm'

const rate = 24000
async function tone (hz) {
  const pcm = Buffer.alloc(rate * 2)
  for (let i = 0; i < rate; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * hz * i / rate)), i * 2)
  return Buffer.from((await encode(pcm, rate)).data)
}

if (process.argv[2] === '--files') {
  const dir = process.argv[3]
  const n = Number(process.argv[4] ?? 200)
  mkdirSync(dir, { recursive: true })
  for (let i = 0; i < n; i++) writeFileSync(join(dir, `tone-${i}.silk`), await tone(200 + 7 * i))
} else {
  const silk = await tone(440)
  const rows = []
  for (let i = 0; i < silk.length; i += 24) rows.push(Array.from(silk.subarray(i, i + 24)).join(','))
  writeFileSync(process.argv[2], rows.join(',\n') + '\n')
}
