// The recording dropped on the window last: what GetDropFile answered, or why it failed.
import { reactive } from 'vue'
import { app } from '../../generated/bindings'
import type { ResultEnvelope } from '../../runtime/calls'

export interface DropFileStats {
  fileSize: number
  sampled: boolean
  trimmed: boolean
  totalPoints: Record<string, number>
  keptPoints: Record<string, number>
}

export interface DroppedRecording {
  jsonFileDir: string
  dataPath: string
  screenData: unknown
  stats: DropFileStats
}

// The backend marks a file above the size limit with this text in the raw error.
const tooLargeText = 'record file too large'

export const dropped = reactive({
  file: '',
  busy: false,
  recording: null as DroppedRecording | null,
  // A failure: the page's own message id when it has one, else the backend's translated text.
  failure: null as null | { id: 'monitor_file_too_large' | ''; text: string },
})

export const recordKinds = ['system', 'gpu', 'network', 'energy', 'core'] as const

export function sums(stats: DropFileStats): { kept: number; total: number } {
  let kept = 0
  let total = 0
  for (const k of recordKinds) {
    kept += stats.keptPoints?.[k] ?? 0
    total += stats.totalPoints?.[k] ?? 0
  }
  return { kept, total }
}

// Opens a dropped recording with no processes picked yet.
export async function openDropped(path: string): Promise<void> {
  dropped.file = path
  dropped.busy = true
  dropped.recording = null
  dropped.failure = null
  let r: ResultEnvelope | undefined
  try {
    r = await app.GetDropFile(path, [])
  } finally {
    dropped.busy = false
  }
  if (r && r.Status === 0) {
    dropped.recording = r.Data as DroppedRecording
    return
  }
  const raw = String(r?.Error ?? '')
  dropped.failure = { id: raw.includes(tooLargeText) ? 'monitor_file_too_large' : '', text: String(r?.Data ?? '') }
}
