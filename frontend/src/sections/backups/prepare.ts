// Making a backup record readable, right after a backup and again when the user resumes it: a
// partial record is first cut to what was kept (PruneBackupToApps), the device unpacks the record
// into its extracted tree (DecryptBackupRecord) unless that tree is already there, and each app's
// files are gathered into their own folders (ExtractBackupApps). Every step is one cancellable
// backup operation; a failed or cancelled step ends the run and leaves the record listed.
import { backup } from '../../generated/bindings'
import type { ResultEnvelope } from '../../runtime/calls'

export type PrepareStep = 'prune' | 'unpack' | 'extract'

// What a run does with one record.
export interface PreparePlan {
  path: string
  // The kept ids (app bundle ids, then "sysdata:<key>" entries); empty: nothing is cut.
  keep: string[]
  // The record's extracted tree exists and holds files: it is not unpacked again.
  prepared: boolean
  // An encrypted record is cut, unpacked and gathered only with its backup password.
  encrypted: boolean
}

export type PrepareOutcome =
  | { kind: 'done'; unbackPath: string }
  | { kind: 'failed'; step: PrepareStep; answer: ResultEnvelope | undefined }
  // The run was dropped on the way (another device, an update): nothing is to be shown.
  | { kind: 'dropped' }

export interface PrepareHooks {
  // A step starts: its progress is shown from here.
  step(step: PrepareStep): void
  // Whether the run is still wanted.
  wanted(): boolean
}

// The plan of the record a backup has just made: cut to exactly what the user chose.
export function planAfterBackup(path: string, selection: { BundleId: string }[], encrypted: boolean): PreparePlan {
  return { path, keep: selection.map((x) => x.BundleId), prepared: false, encrypted }
}

// The plan of a listed record, from what the backup service stored with it; null when it cannot
// be read (the answer says why).
export async function planOfRecord(r: { Path: string; Type: string; Encrypted: boolean | null }): Promise<{ plan: PreparePlan | null; answer: ResultEnvelope | undefined }> {
  const answer = await backup.GetBackupRecordSelection(r.Path)
  if (!answer || answer.Status !== 0) return { plan: null, answer }
  const d = answer.Data as { Type: string; KeepIDs: string[] | null; Prepared: boolean }
  // A prepared partial record was cut before it was unpacked.
  const keep = d.Type === 'partial' && !d.Prepared ? d.KeepIDs ?? [] : []
  return { plan: { path: r.Path, keep, prepared: !!d.Prepared, encrypted: r.Encrypted === true }, answer }
}

export async function prepareRecord(plan: PreparePlan, password: string, hooks: PrepareHooks): Promise<PrepareOutcome> {
  if (plan.keep.length) {
    hooks.step('prune')
    const r = await backup.PruneBackupToApps(plan.path, plan.keep, password)
    if (!hooks.wanted()) return { kind: 'dropped' }
    if (!r || r.Status !== 0) return { kind: 'failed', step: 'prune', answer: r }
  }
  let unbackPath = plan.path + '_unback'
  if (!plan.prepared) {
    hooks.step('unpack')
    const r = await backup.DecryptBackupRecord(plan.path, password)
    if (!hooks.wanted()) return { kind: 'dropped' }
    if (!r || r.Status !== 0) return { kind: 'failed', step: 'unpack', answer: r }
    unbackPath = (r.Data as { UnbackPath: string }).UnbackPath
  }
  hooks.step('extract')
  const r = await backup.ExtractBackupApps(plan.path, unbackPath, password)
  if (!hooks.wanted()) return { kind: 'dropped' }
  if (!r || r.Status !== 0) return { kind: 'failed', step: 'extract', answer: r }
  return { kind: 'done', unbackPath }
}
