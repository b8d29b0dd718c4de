// Installing configuration profiles on the selected device: from the section's file dialog, or
// from files dropped on the window in any section. The section lists the profiles again after
// each installation, wherever it was started.
import { reactive } from 'vue'
import { deviceProfile } from '../../generated/bindings'
import { devices } from '../device/deviceStore'
import { failureText, message, notify, ui, type NoticeText } from '../../store'
import { tpf } from './messages'

export const profileInstalls = reactive({
  busy: false,
  // Counts finished installations, so that the section knows to read the list again.
  finished: 0,
})

// A dropped file is taken for a profile by its name; the dialog takes any file.
export const isProfileFile = (path: string) => path.toLowerCase().endsWith('.mobileconfig')

// Installs the files one after another on the selected device; how many went in, and the text
// of the last failure ('' when none failed) with its detail (the device's own reason for a refused
// profile). Null when another installation is running.
export async function installProfiles(paths: string[]): Promise<{ installed: number; failure: NoticeText; detail: string } | null> {
  if (profileInstalls.busy) return null
  if (!devices.active || devices.unavailable) return { installed: 0, failure: message(tpf, 'pf_no_device'), detail: '' }
  profileInstalls.busy = true
  let installed = 0
  let failure: NoticeText = ''
  let detail = ''
  try {
    for (const p of paths) {
      const r = await deviceProfile.InstallProFile(p)
      if (r && r.Status === 0) installed++
      else {
        failure = failureText(r, message(tpf, 'pf_install_failed'))
        detail = r?.Error ?? ''
      }
    }
  } finally {
    profileInstalls.busy = false
    profileInstalls.finished++
  }
  if (installed) notify(message(tpf, 'pf_installed'), 'success')
  return { installed, failure, detail }
}

// Profiles dropped on the window, whatever section is shown: a success comes as a notice, a failure
// in the error dialog with its detail.
export async function installDroppedProfiles(paths: string[]): Promise<void> {
  const r = await installProfiles(paths)
  if (r?.failure) ui.error = { message: r.failure, detail: r.detail }
}
