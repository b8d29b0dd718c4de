// Decodes SILK voice data for the program, one request at a time, over its standard streams.
// Request: a 4-byte little-endian length, then that many bytes of SILK data.
// Answer: one status byte (0 PCM follows, 1 an error text follows), a 4-byte little-endian length,
// then the payload: mono 16-bit little-endian PCM at 24000 Hz, or the error text.
// Before the first request it answers a ready frame (status 2, length 0) once the decoder has loaded,
// or an error frame when it cannot load. End of input ends the worker.

const kRate = 24000
const kMaxInput = 64 * 1024 * 1024

function frame (status, payload) {
  const head = Buffer.alloc(5)
  head.writeUInt8(status, 0)
  head.writeUInt32LE(payload.length, 1)
  process.stdout.write(Buffer.concat([head, payload]))
}

let silk
try {
  silk = await import('silk-wasm')
} catch (e) {
  frame(1, Buffer.from('decoder module missing: ' + String(e && e.message ? e.message : e)))
  process.exit(3)
}
frame(2, Buffer.alloc(0))

let pending = Buffer.alloc(0)
let busy = false

async function drain () {
  if (busy) return
  busy = true
  try {
    while (pending.length >= 4) {
      const n = pending.readUInt32LE(0)
      if (n > kMaxInput) {
        frame(1, Buffer.from('request too large'))
        process.exit(4)
      }
      if (pending.length < 4 + n) break
      let input = pending.subarray(4, 4 + n)
      // This decoder reads the app's form, where one 0x02 byte comes before the header.
      if (input.length && input[0] !== 2) input = Buffer.concat([Buffer.from([2]), input])
      pending = pending.subarray(4 + n)
      try {
        const out = await silk.decode(input, kRate)
        frame(0, Buffer.from(out.data.buffer, out.data.byteOffset, out.data.byteLength))
      } catch (e) {
        frame(1, Buffer.from(String(e && e.message ? e.message : e)))
      }
    }
  } finally {
    busy = false
  }
}

process.stdin.on('data', (chunk) => {
  pending = pending.length ? Buffer.concat([pending, chunk]) : chunk
  drain()
})
process.stdin.on('end', () => process.exit(0))
