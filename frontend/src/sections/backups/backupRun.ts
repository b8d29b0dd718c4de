// The long backup operation the page has running (backing up, unpacking, cutting, gathering apps,
// restoring), for the whole page: when another device is selected, or an update is about to
// install, the program is told to cancel it, and whatever it answers later is dropped, so that
// what the section shows always belongs to the selected device.
import { reactive, watch } from 'vue'
import { backup } from '../../generated/bindings'
import { devices } from '../device/deviceStore'
import { message, notify } from '../../store'
import { tk } from './messages'

export type RunOp = 'backup' | 'restore'

export const backupRun = reactive({
  running: false,
  op: 'backup' as RunOp,
  // The serial number of the device the operation works on, and its name for the notice.
  serial: '',
  name: '',
})

let generation = 0
const selectedSerial = () => devices.active?.Properties.SerialNumber ?? ''

// Starts a run on the selected device; the token tells its steps whether they are still wanted.
export function beginRun(op: RunOp): number {
  backupRun.running = true
  backupRun.op = op
  backupRun.serial = selectedSerial()
  backupRun.name = devices.active?.Properties.DeviceName || backupRun.serial
  return ++generation
}

export const isCurrentRun = (token: number) => token === generation && backupRun.running

export function endRun(token: number): void {
  if (token === generation) backupRun.running = false
}

// Cancels the running operation, if any; its answer is dropped. True when one was running.
export async function cancelRunningBackup(): Promise<boolean> {
  if (!backupRun.running) return false
  generation++
  backupRun.running = false
  await backup.CancelActiveBackup()
  return true
}

// A restored device restarts: while it is away (no selection) its restore goes on; another device
// selected meanwhile ends it like any other operation.
watch(selectedSerial, async (serial) => {
  if (!backupRun.running || serial === backupRun.serial) return
  if (backupRun.op === 'restore' && serial === '') return
  const name = backupRun.name
  // Told wherever the user is: the device change may come from another section.
  if (await cancelRunningBackup()) notify(message(tk, 'bk_cancelled_other_device', name), 'warning', 8000)
})
