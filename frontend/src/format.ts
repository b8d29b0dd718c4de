// Display forms shared by the sections.

// A byte count in binary units: "512 B", "45.8 MB".
export function formatSize(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB']
  let v = bytes
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`
}

// A time of day as a device's clock showed it: Unix seconds moved by the device's offset from UTC
// (seconds east), "14:05" or "14:05:09".
export function formatDeviceClock(unixSeconds: number, offsetSeconds: number, withSeconds = false): string {
  const s = new Date((unixSeconds + offsetSeconds) * 1000).toISOString()
  return withSeconds ? s.slice(11, 19) : s.slice(11, 16)
}
