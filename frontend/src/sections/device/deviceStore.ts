// The device picker's state for the whole page: the listed devices, the active one, the details,
// and the listener of attach and detach (started once per page).
//
// Other sections take their device from `devices.active`: it is null whenever no device is usable,
// also while the USB multiplexer daemon cannot be reached (`devices.unavailable`).
import { reactive, watch } from 'vue'
import { app, device } from '../../generated/bindings'
import { EventsOn } from '../../runtime/events'
import { message, notify, ui } from '../../store'
import { td } from './messages'

export interface DeviceItem {
  DeviceID: number
  MessageType: string
  Properties: { ConnectionType: string; DeviceID: number; SerialNumber: string; DeviceName: string; DeviceVersion: string }
}

export const devices = reactive({
  list: [] as DeviceItem[],
  listed: false,
  listError: '',
  active: null as DeviceItem | null,
  selecting: false,
  details: null as Record<string, any> | null,
  // What the developer services add: the CPU count and the network interfaces; null until (or
  // unless) the device answers.
  more: null as { HardwareInformation?: Record<string, unknown>; NetworkInformation?: Record<string, unknown> } | null,
  loadingMore: false,
  detailsError: '',
  loadingDetails: false,
  listenerTrouble: false,
  // The daemon does not answer: the listed devices are shown greyed and none is usable.
  unavailable: false,
})

// How often the daemon is asked again while it does not answer.
const daemonRetryMs = 3000

let selectionCounter = 0
let detailsCounter = 0
let listTimer: ReturnType<typeof setTimeout> | undefined
let started = false
// The active device from before the daemon went away: the selection rule starts from it when the
// list comes back.
let remembered: DeviceItem | null = null
let retryTimer: ReturnType<typeof setTimeout> | undefined
let checking = false
// Counts the daemon's departures: an answer asked for before the latest one tells nothing of now.
let departures = 0

export async function refreshList(): Promise<void> {
  const asked = departures
  const r = await device.ListDevices()
  if (asked !== departures) return
  if (r.Status !== 0) {
    devices.listError = String(r.Data ?? '')
    devices.listed = true
    // A list that fails because the daemon is gone marks the daemon missing now.
    if (!devices.unavailable) void checkDaemonNow()
    return
  }
  devices.listError = ''
  devices.listed = true
  devices.listenerTrouble = false
  // A list is an answer of the daemon too.
  if (devices.unavailable) daemonAnswered()
  const list = ((r.Data as { DeviceList?: DeviceItem[] })?.DeviceList ?? []) as DeviceItem[]
  devices.list = list
  const kept = devices.active
  const a = kept ?? remembered
  remembered = null
  const same = a && list.find((d) => d.Properties.SerialNumber === a.Properties.SerialNumber && d.DeviceID === a.DeviceID)
  if (same && kept) return
  const usbSame = a && list.find((d) => d.Properties.SerialNumber === a.Properties.SerialNumber && d.Properties.ConnectionType === 'USB')
  // A device that was set aside while the daemon was gone is selected again, so its details are
  // read afresh.
  const next = same ?? usbSame ?? list.find((d) => d.Properties.ConnectionType === 'USB')
  if (next) await selectDevice(next)
  else clearActive()
}

// The daemon went away: nothing listed is usable, answers still under way are dropped, and the
// daemon is asked again every few seconds.
function setAside(): void {
  departures++
  devices.unavailable = true
  if (devices.active) remembered = devices.active
  clearActive()
  detailsCounter++
  devices.selecting = false
  devices.loadingDetails = false
  scheduleDaemonCheck()
}

function scheduleDaemonCheck(): void {
  if (retryTimer) clearTimeout(retryTimer)
  retryTimer = setTimeout(() => void checkDaemonNow(), daemonRetryMs)
}

// The desktop service's daemon check: an answer makes the devices usable again and asks for the
// list; no answer marks the daemon missing (and the check runs again in a few seconds).
async function checkDaemonNow(): Promise<void> {
  if (checking) return
  checking = true
  try {
    const asked = departures
    const r = await app.CheckDirve()
    if (!r || asked !== departures) return
    ui.daemonChecked = true
    if (r.Status !== 0) markDaemonMissing()
    else if (devices.unavailable) {
      daemonAnswered()
      if (started) void refreshList()
    } else ui.daemonMissing = false
  } finally {
    checking = false
    if (devices.unavailable) scheduleDaemonCheck()
  }
}

function markDaemonMissing(): void {
  ui.daemonChecked = true
  ui.daemonMissing = true
  if (!devices.unavailable) setAside()
}

// The devices are usable again; the caller asks for the list unless it holds one.
function daemonAnswered(): void {
  devices.unavailable = false
  ui.daemonMissing = false
  ui.waitingForDaemon = false
  if (retryTimer) clearTimeout(retryTimer)
  retryTimer = undefined
}

// The frame's own daemon check and notices move the same mark.
watch(
  () => ui.daemonMissing,
  (missing) => {
    if (missing) {
      if (!devices.unavailable) setAside()
    } else if (devices.unavailable) {
      daemonAnswered()
      if (started) void refreshList()
    }
  },
)

function clearActive(): void {
  selectionCounter++
  devices.active = null
  devices.details = null
  devices.more = null
  devices.detailsError = ''
}

export async function selectDevice(d: DeviceItem): Promise<void> {
  if (devices.unavailable) return
  const mine = ++selectionCounter
  devices.selecting = true
  const r = await device.SelectDeviceById(d.DeviceID)
  if (mine !== selectionCounter) return // a later click won
  devices.selecting = false
  if (r.Status !== 0) {
    devices.detailsError = String(r.Data ?? '')
    return
  }
  devices.active = r.Data as DeviceItem
  await loadDetails()
}

export async function loadDetails(): Promise<void> {
  if (devices.unavailable) return
  const mine = ++detailsCounter
  devices.loadingDetails = true
  devices.detailsError = ''
  devices.more = null
  const r = await device.DeviceInfo()
  if (mine !== detailsCounter) return
  devices.loadingDetails = false
  if (r.Status !== 0) {
    devices.details = null
    devices.detailsError = String(r.Data ?? '') || td('dev_details_failed')
    return
  }
  devices.details = r.Data as Record<string, any>
  void loadMore(mine)
}

// The developer services may be missing (no disk image mounted): the details stand without them.
async function loadMore(mine: number): Promise<void> {
  devices.loadingMore = true
  const r = await device.DeviceInfoMore()
  if (mine !== detailsCounter) return
  devices.loadingMore = false
  devices.more = r && r.Status === 0 && r.Data && typeof r.Data === 'object' ? (r.Data as typeof devices.more) : null
}

// Starts the backend's listener (its call never returns) and follows its events: a burst of
// attach/detach events yields one list request 600 ms after the last of them.
export function startDeviceWatch(): void {
  if (started) return
  started = true
  void device.StartDeviceListener()
  EventsOn('event_DeviceListenMessage', () => {
    if (listTimer) clearTimeout(listTimer)
    listTimer = setTimeout(() => void refreshList(), 600)
  })
  // A daemon that was never there is already shown by the daemon card and its notices; this
  // tells of one that stops answering later (and not while its installation runs). Either way the
  // page waits for the daemon from now on.
  EventsOn('event_DeviceListenError', (text?: unknown) => {
    devices.listenerTrouble = true
    if (ui.daemonChecked && !ui.daemonMissing && !ui.waitingForDaemon) {
      notify(typeof text === 'string' && text ? text : message(td, 'DEVICE_CONNECT_ISSUE'), 'warning', 8000)
    }
    markDaemonMissing()
  })
  if (ui.daemonMissing && !devices.unavailable) setAside()
  void refreshList()
}
