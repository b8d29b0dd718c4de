// Monitor recordings the tests open again.
import { writeFileSync } from 'node:fs'

// A recording of one process, as an older version wrote it (network figures under the capitalised
// keys and nested under their update, energy only of that process).
export function writeProcessRecording(path) {
  const t0 = 1700000000
  const system = [], network = [], energy = []
  for (let i = 0; i < 5; i++) {
    const t = t0 + i
    system.push({
      timestamp: t,
      sysCPUInfo: { timeStamp: t, totalLoad: 20 + i },
      sysMemInfo: { timeStamp: t, physMemSize: 6000000000, freeMemory: 1200000000, usedMemory: 4100000000 + i * 1000000, cachedFiles: 500000000,
        swapUsed: 0, appMemory: 2500000000, wiredMemory: 900000000, compressed: 300000000 },
      sysDiskInfo: { timeStamp: t, type: 'sys_disk', dataRead: 52000000000 + i * 40000, dataWritten: 31000000000 + i * 80000, readOps: 40000, writeOps: 80000 },
      processes: [{ pid: 321, cpuUsage: 3.5, physFootprint: 150000000 }],
    })
    network.push(i % 2 ? { Update: { timestamp: t, rxBytes: 12000, txBytes: 3000, RxPackets: 12, TxPackets: 4 } } : { Timestamp: t, rxBytes: 12000, txBytes: 3000, RxPackets: 12, TxPackets: 4 })
    energy.push({ timeStamp: t, 321: { 'energy.cost': 7.5 + i } })
  }
  const header = { cpuCount: 6, shownItems: ['cpu', 'memory', 'disk', 'network', 'energy'],
    processList: [{ pid: 321, name: 'MobileSafari', CFBundleIdentifier: 'com.apple.mobilesafari', CFBundleDisplayName: 'Safari' }] }
  writeFileSync(path, JSON.stringify({ ...header, system, network, energy }))
}
