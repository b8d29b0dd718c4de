// The device-details view as cards of labelled rows, built from DeviceInfo's flat answer. A key the
// device did not send gives no row, and a card without rows is left out; the view only lays the
// cards out.
import { formatDateTime, formatSize, parseSize } from '../../format'
import { language } from '../../i18n'
import { td, vendorName, type DeviceMessageId } from './messages'

type Json = any

export interface DetailRow {
  key: string // the answer's key, for tests and for telling rows apart
  label: DeviceMessageId | string // an id of the section's catalogue, or a key shown as it is
  value: string
  mono?: boolean
  note?: { part: string; text: string }
}
export type CardId = 'identity' | 'time' | 'hardware' | 'battery' | 'storage' | 'network' | 'cellular' | 'baseband'
export interface DetailCard {
  id: CardId
  title: DeviceMessageId
  rows: DetailRow[]
  wide?: boolean
}

const present = (v: unknown) => v !== undefined && v !== null && v !== ''

// A scalar as the page shows it: booleans as yes/no, texts and numbers as they are; null when the
// device sent nothing (objects and lists have their own forms).
export function plain(v: unknown): string | null {
  if (!present(v)) return null
  if (typeof v === 'boolean') return td(v ? 'dev_yes' : 'dev_no')
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : null
  if (typeof v === 'string') return v.trim() ? v : null
  return null
}

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).toUpperCase().padStart(2, '0')).join(' ')
const controls = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/

// Bytes arrive as base64 text: shown as text when they hold text (without the NUL and space padding
// devices add), as hex otherwise. A value that is no base64 is taken as the text it is.
export function bytesText(v: unknown): string | null {
  if (typeof v !== 'string') return plain(v)
  let bytes: Uint8Array
  try {
    bytes = Uint8Array.from(atob(v), (c) => c.charCodeAt(0))
  } catch {
    return plain(v)
  }
  let end = bytes.length
  while (end > 0 && (bytes[end - 1] === 0 || bytes[end - 1] === 0x20)) end--
  if (end === 0) return bytes.length ? hex(bytes) : td('dev_unknown')
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(0, end))
    if (!controls.test(text)) return text
  } catch {
    // not UTF-8: hex below
  }
  return hex(bytes)
}

function withUnit(v: unknown, unit: string, scale = 1, digits = 0): string | null {
  if (!present(v) || typeof v === 'boolean') return null
  const n = Number(v)
  if (!Number.isFinite(n)) return null
  const x = n / scale
  return `${digits ? x.toFixed(digits) : String(Math.round(x * 1000) / 1000)}${unit === '%' ? '' : ' '}${unit}`
}
// Counts the summary always writes, with 0 for what the device did not give.
const positive = (v: unknown, unit: string) => (Number(v) > 0 ? withUnit(v, unit) : null)

export function buildCards(d: Json, more: Json, loadingMore: boolean): DetailCard[] {
  const notes = (d.PartNotes ?? {}) as Record<string, { vendor?: string; date?: string }>
  const note = (part: string) => {
    const n = notes[part]
    if (!n || (!n.vendor && !n.date)) return undefined
    const bits = [n.vendor ? vendorName(n.vendor) : '', n.date ? `${td('dev_made')} ${n.date}` : ''].filter(Boolean)
    return { part, text: bits.join(' · ') }
  }
  const row = (key: string, value: string | null, extra: Partial<DetailRow> = {}, label: DeviceMessageId | string = `dk_${key}`) =>
    value === null ? null : ({ key, label, value, ...extra } as DetailRow)
  // An integer beyond the range the page's numbers hold exactly (a die id) comes as its digits too.
  const exact = (d.ExactIntegers ?? {}) as Record<string, unknown>
  const digits = (k: string) => (typeof exact[k] === 'string' && /^-?\d+$/.test(exact[k] as string) ? exact[k] : d[k])
  const key = (k: string, extra: Partial<DetailRow> = {}) => row(k, plain(digits(k)), extra)
  const card = (id: CardId, title: DeviceMessageId, rows: (DetailRow | null)[], wide = false): DetailCard => ({
    id, title, rows: rows.filter((r): r is DetailRow => r !== null), wide,
  })

  const activation = present(d.ActivationState)
    ? d.ActivationState === 'Activated' ? td('dev_activated') : `${td('dev_not_activated')} (${d.ActivationState})`
    : null
  const modelNumber = [plain(d.ModelNumber), plain(d.RegionInfo)].filter(Boolean).join(' ') || null

  // Memory: the larger figure of the higher-storage variant from 900 GB of disk on; below 1 GB in MB.
  const totalBytes = Number(d.TotalBytes ?? d.DiskUsage?.TotalDiskCapacity ?? 0)
  const gb = Number(totalBytes >= 900e9 && d.RAMHigh ? d.RAMHigh : d.RAM)
  const memory = gb > 0 ? (gb < 1 ? `${Math.round(gb * 1024)} MB` : `${gb} GB`) : null
  const inch = language.value === 'zh-CN' ? ' 英寸' : '″'
  const screenText = (s: Json) =>
    s && typeof s === 'object'
      ? [`${s.size}${inch} ${s.type}`, s.ppi && `${s.ppi} ppi`, s.refresh && `${s.refresh} Hz`, s.width && s.height && `${s.width} × ${s.height}`]
          .filter(Boolean).join(' · ')
      : null
  const w = d['Main-screen-width'], h = d['Main-screen-height']
  const cpus = Number(more?.HardwareInformation?.numberOfCpus)
  const cpuCount = Number.isFinite(cpus) && cpus > 0 ? String(cpus) : loadingMore ? td('dev_more_loading') : null
  // The camera serials come as texts already (the details turn the registry's bytes into text).
  const camera = (d.camera ?? {}) as Record<string, unknown>
  const reg = (d.rsegisterInfo ?? {}) as Record<string, unknown>
  const nvram = d.NonVolatileRAM && typeof d.NonVolatileRAM === 'object' ? (d.NonVolatileRAM as Record<string, unknown>) : {}

  const b = (d.Battery && typeof d.Battery === 'object' ? d.Battery : {}) as Record<string, unknown>
  const celsius = present(b.Temperature) ? withUnit(b.Temperature, '°C', 100, 1) : null

  const nand = (d.NANDInfo ?? {}) as Record<string, unknown>
  const carriers = Array.isArray(d.CarrierBundleInfoArray) ? (d.CarrierBundleInfoArray as Json[]) : []
  const carrierText = (c: Json) =>
    [plain(c?.CFBundleIdentifier), plain(c?.CFBundleVersion), c?.MCC || c?.MNC ? `${c.MCC ?? ''}/${c.MNC ?? ''}` : null, plain(c?.Slot)]
      .filter(Boolean).join(' · ') || null

  return [
    card('identity', 'dev_card_identity', [
      key('DeviceName'),
      row('Marketing-name', plain(d['Marketing-name']), {}, 'dev_model'),
      key('ProductType'),
      row('ProductVersion', plain(d.ProductVersion), {}, 'dev_system'),
      key('BuildVersion', { mono: true }),
      row('ModelNumber', modelNumber, {}, 'dev_model_number'),
      key('DeviceClass'),
      key('SerialNumber', { mono: true }),
      key('UniqueDeviceID', { mono: true }),
      row('ActivationState', activation),
      key('PasswordProtected'),
      key('HostAttached'),
      key('TrustedHostAttached'),
    ]),
    card('time', 'dev_card_time', [
      key('TimeZone'),
      row('TimeIntervalSince1970', Number(d.TimeIntervalSince1970) > 0 ? formatDateTime(Number(d.TimeIntervalSince1970)) || null : null),
      key('Uses24HourClock'),
    ]),
    card('hardware', 'dev_card_hardware', [
      row('ChipName', plain(d.ChipName), {}, 'dev_chip'),
      key('HardwarePlatform'),
      key('HardwareModel'),
      key('CPUArchitecture'),
      row('numberOfCpus', cpuCount, {}, 'dev_cpu_count'),
      row('RAM', memory, {}, 'dev_ram'),
      row('Screen', screenText(d.Screen), {}, 'dev_screen'),
      row('OuterScreen', screenText(d.OuterScreen)),
      row('Resolution', w && h ? `${w} × ${h}` : null, {}, 'dev_resolution'),
      key('DisplayPanelID', { mono: true, note: note('display') }),
      key('BoardId'),
      key('ChipID'),
      key('DieID', { mono: true }),
      key('MLBSerialNumber', { mono: true, note: note('board') }),
      key('FirmwareVersion', { mono: true }),
      key('HasSiDP'),
      row('regulatory-model-number', plain(reg['regulatory-model-number'])),
      row('model-number', plain(reg['model-number'])),
      row('BackCameraModuleSerialNumString', plain(camera.BackCameraModuleSerialNumString), { mono: true, note: note('backCamera') }),
      row('FrontCameraModuleSerialNumString', plain(camera.FrontCameraModuleSerialNumString), { mono: true, note: note('frontCamera') }),
      ...Object.keys(nvram).sort().map((k) => row(`nvram:${k}`, bytesText(nvram[k]), { mono: true }, `${td('dk_NonVolatileRAM')} · ${k}`)),
    ], true),
    card('battery', 'dev_card_battery', [
      row('CurrentCapacity', withUnit(b.CurrentCapacity, '%'), {}, 'dev_charge'),
      row('CycleCount', plain(b.CycleCount), {}, 'dev_cycles'),
      row('NominalChargeCapacity', positive(b.NominalChargeCapacity, 'mAh'), {}, 'dev_capacity'),
      row('DesignCapacity', positive(b.DesignCapacity, 'mAh'), {}, 'dev_design_capacity'),
      row('AbsoluteCapacity', positive(b.AbsoluteCapacity, 'mAh')),
      row('Temperature', celsius, {}, 'dev_temperature'),
      row('Voltage', withUnit(b.Voltage, 'mV'), {}, 'dev_voltage'),
      row('BootVoltage', withUnit(b.BootVoltage, 'mV')),
      row('InstantAmperage', withUnit(b.InstantAmperage, 'mA')),
      row('ExternalConnected', plain(b.ExternalConnected)),
      row('AdapterDetailsVoltage', withUnit(b.AdapterDetailsVoltage, 'mV')),
      row('AdapterDetailsWatts', withUnit(b.AdapterDetailsWatts, 'W')),
      row('Serial', plain(b.Serial), { mono: true, note: note('battery') }, 'dk_BatterySerial'),
    ]),
    card('storage', 'dev_card_storage', [
      row('TotalSpace', storageText(d, 'total'), {}, 'dev_total'),
      row('UsedSpace', storageText(d, 'used'), {}, 'dev_used'),
      row('FreeSpace', storageText(d, 'free'), {}, 'dev_free'),
      row('NANDInfo.vendor', plain(nand.vendor), {}, 'dk_NANDVendor'),
      row('NANDInfo.marketingName', plain(nand.marketingName), {}, 'dk_NANDMarketingName'),
      row('NANDInfo.model', plain(nand.model), {}, 'dk_NANDModel'),
    ]),
    card('network', 'dev_card_network', [
      row('WiFiAddress', plain(d.WiFiAddress), { mono: true }, 'dev_wifi'),
      row('BluetoothAddress', plain(d.BluetoothAddress), { mono: true }, 'dev_bluetooth'),
      key('EthernetAddress', { mono: true }),
      key('WirelessBoardSerialNumber', { mono: true }),
    ]),
    card('cellular', 'dev_card_cellular', [
      key('TelephonyCapability'),
      row('PhoneNumber', plain(d.PhoneNumber), {}, 'dev_phone'),
      key('PhoneNumber2'),
      row('InternationalMobileEquipmentIdentity', plain(d.InternationalMobileEquipmentIdentity), { mono: true }, 'dev_imei'),
      key('InternationalMobileEquipmentIdentity2', { mono: true }),
      key('SIMStatus'),
      key('SIMTrayStatus'),
      key('IntegratedCircuitCardIdentity', { mono: true }),
      key('MobileSubscriberCountryCode'),
      key('MobileSubscriberNetworkCode'),
      key('SIM1IsEmbedded'),
      key('SIM2IsEmbedded'),
      ...carriers.map((c, i) => row(`CarrierBundleInfoArray.${i}`, carrierText(c), {}, 'dk_CarrierBundleInfoArray')),
    ], true),
    card('baseband', 'dev_card_baseband', [
      key('BasebandStatus'),
      key('BasebandVersion'),
      key('kCTPostponementStatus'),
      key('kCTPostponementInfoPRIVersion'),
      key('BasebandActivationTicketVersion'),
      key('BasebandCertId'),
      key('BasebandChipID'),
      key('BasebandMasterKeyHash', { mono: true }),
      row('BasebandRegionSKU', bytesText(d.BasebandRegionSKU), { mono: true }),
      row('BasebandSerialNumber', bytesText(d.BasebandSerialNumber), { mono: true }),
    ], true),
  ].filter((c) => c.rows.length > 0)
}

// Storage from the file service: its byte count and three size texts ("137.4GB"). Without its
// answer (the file service failed), from the disk usage the device reports: its capacity and the
// data bytes still available.
function fromFileService(d: Json): boolean {
  return [d.TotalBytes, d.TotalSpace, d.UsedSpace, d.FreeSpace].some(present)
}
function diskUsage(d: Json): { total: number | null; free: number | null } {
  const u = d.DiskUsage && typeof d.DiskUsage === 'object' ? d.DiskUsage : {}
  const total = Number(u.TotalDiskCapacity), free = Number(u.TotalDataAvailable)
  return {
    total: present(u.TotalDiskCapacity) && Number.isFinite(total) && total > 0 ? total : null,
    free: present(u.TotalDataAvailable) && Number.isFinite(free) && free >= 0 ? free : null,
  }
}

// The three storage figures in the page's one size form.
function storageText(d: Json, which: 'total' | 'used' | 'free'): string | null {
  if (!fromFileService(d)) {
    const { total, free } = diskUsage(d)
    const bytes = which === 'total' ? total : which === 'free' ? free : total !== null && free !== null && free <= total ? total - free : null
    return bytes === null ? null : formatSize(bytes)
  }
  if (which === 'total' && Number(d.TotalBytes) > 0) return formatSize(Number(d.TotalBytes))
  const text = { total: d.TotalSpace, used: d.UsedSpace, free: d.FreeSpace }[which]
  if (!present(text)) return null
  const n = parseSize(String(text))
  return Number.isFinite(n) ? formatSize(n) : String(text)
}

// The share of the storage in use, for the bar; null without a total.
export function storageUsed(d: Json): number | null {
  if (!fromFileService(d)) {
    const { total, free } = diskUsage(d)
    return total !== null && free !== null && free <= total ? ((total - free) / total) * 100 : null
  }
  const total = Number(d.TotalBytes ?? 0)
  const used = parseSize(String(d.UsedSpace ?? ''))
  return total > 0 && Number.isFinite(used) ? Math.min(100, (used / total) * 100) : null
}
