// The apps of the active device, their sizes, the running processes, and installing a package.
import { reactive } from 'vue'
import { deviceApp } from '../../generated/bindings'
import type { ResultEnvelope } from '../../runtime/calls'
import { message, notify } from '../../store'
import { ta } from './messages'

export interface AppRecord {
  BundleID: string
  BundleName: string
  BundleDisplayName: string
  BundleExecutable: string
  BundleVersion?: string
  ShortVersion?: string
  ApplicationType?: string
  Path: string
  Raw?: Record<string, unknown> | null
  [key: string]: unknown
}

export interface ProcessRow {
  IsApplication: boolean
  Name: string
  Pid: number
  RealAppName: string
  StartDate?: string
  CFBundleDisplayName?: string
  CFBundleIdentifier?: string
  CFBundleExecutable?: string
}

export const apps = reactive({
  kind: 'user' as 'user' | 'system' | 'processes',
  list: [] as AppRecord[],
  sizes: {} as Record<string, number>,
  loading: false,
  processes: [] as ProcessRow[],
  onlyApps: false,
  installing: '',
  // The translated text of the last failure; never the raw error.
  failure: '',
})

export function appName(a: AppRecord): string {
  return a.BundleDisplayName || a.BundleName || a.BundleID
}

export function failed(r: ResultEnvelope | undefined): boolean {
  if (r && r.Status === 0) return false
  apps.failure = String(r?.Data ?? '') || ta('apps_failed')
  return true
}

let asked = 0
export async function loadApps(): Promise<void> {
  const mine = ++asked
  apps.loading = true
  apps.failure = ''
  if (apps.kind === 'processes') {
    const r = await deviceApp.ListProcessDetail(apps.onlyApps)
    if (mine !== asked) return
    apps.loading = false
    if (!failed(r)) apps.processes = (r.Data ?? []) as ProcessRow[]
    return
  }
  const r = await deviceApp.ListApp(apps.kind)
  if (mine !== asked) return
  apps.loading = false
  if (failed(r)) {
    apps.list = []
    return
  }
  apps.list = (r.Data ?? []) as AppRecord[]
  if (apps.kind === 'user') {
    const s = await deviceApp.GetUserAppSizes()
    if (mine === asked && s && s.Status === 0) apps.sizes = (s.Data ?? {}) as Record<string, number>
  }
}

export async function installPackage(path: string): Promise<void> {
  if (!path || apps.installing) return
  const name = path.split('/').pop() ?? path
  apps.installing = name
  apps.failure = ''
  try {
    const r = await deviceApp.InstallApp(path)
    if (failed(r)) return
    notify(message(ta, 'apps_installed', name), 'success')
  } finally {
    apps.installing = ''
  }
  if (apps.kind === 'user') await loadApps()
}
