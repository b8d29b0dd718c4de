// The device picker's state for the whole page: the listed devices, the active one, the details,
// and the listener of attach and detach (started once per page).
import { reactive } from 'vue'
import { device } from '../../generated/bindings'
import { EventsOn } from '../../runtime/events'
import { notify, ui } from '../../store'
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
  detailsError: '',
  loadingDetails: false,
  listenerTrouble: false,
})

let selectionCounter = 0
let detailsCounter = 0
let listTimer: ReturnType<typeof setTimeout> | undefined
let started = false

export async function refreshList(): Promise<void> {
  const r = await device.ListDevices()
  if (r.Status !== 0) {
    devices.listError = String(r.Data ?? '')
    devices.listed = true
    return
  }
  devices.listError = ''
  devices.listed = true
  devices.listenerTrouble = false
  const list = ((r.Data as { DeviceList?: DeviceItem[] })?.DeviceList ?? []) as DeviceItem[]
  devices.list = list
  const a = devices.active
  const same = a && list.find((d) => d.Properties.SerialNumber === a.Properties.SerialNumber && d.DeviceID === a.DeviceID)
  if (same) return
  const usbSame = a && list.find((d) => d.Properties.SerialNumber === a.Properties.SerialNumber && d.Properties.ConnectionType === 'USB')
  const next = usbSame ?? list.find((d) => d.Properties.ConnectionType === 'USB')
  if (next) await selectDevice(next)
  else clearActive()
}

function clearActive(): void {
  selectionCounter++
  devices.active = null
  devices.details = null
  devices.detailsError = ''
}

export async function selectDevice(d: DeviceItem): Promise<void> {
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
  const mine = ++detailsCounter
  devices.loadingDetails = true
  devices.detailsError = ''
  const r = await device.DeviceInfo()
  if (mine !== detailsCounter) return
  devices.loadingDetails = false
  if (r.Status !== 0) {
    devices.details = null
    devices.detailsError = String(r.Data ?? '') || td('dev_details_failed')
    return
  }
  devices.details = r.Data as Record<string, any>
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
  // tells of one that stops answering later (and not while its installation runs).
  EventsOn('event_DeviceListenError', () => {
    devices.listenerTrouble = true
    if (ui.daemonChecked && !ui.daemonMissing && !ui.waitingForDaemon) notify(td('dev_daemon_issue'), 'warning', 8000)
  })
  void refreshList()
}
