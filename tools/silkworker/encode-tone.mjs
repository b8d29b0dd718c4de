// Writes the sample voice message the tests and the sample phone use: one second of a 440 Hz tone
// at 24000 Hz, encoded by the SILK encoder, as a C++ byte table (build time only).
import { writeFileSync } from 'node:fs'
import { encode } from 'silk-wasm'

const out = process.argv[2]
const rate = 24000
const pcm = Buffer.alloc(rate * 2)
for (let i = 0; i < rate; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), i * 2)
const silk = Buffer.from((await encode(pcm, rate)).data)
const rows = []
for (let i = 0; i < silk.length; i += 24) rows.push(Array.from(silk.subarray(i, i + 24)).join(','))
writeFileSync(out, rows.join(',\n') + '\n')
