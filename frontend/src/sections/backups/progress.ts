// The backup progress the page shows from "backupRate": rounded, capped at 100, never falling
// within a phase; the time left is estimated from the pace so far.
export function nextProgress(shown: number, value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return shown
  return Math.max(shown, Math.min(100, Math.round(value)))
}

// Seconds left at the pace so far; null until there is a pace to go by.
export function secondsLeft(percent: number, elapsedSeconds: number): number | null {
  if (percent <= 0 || percent >= 100 || elapsedSeconds < 1) return null
  return (elapsedSeconds * (100 - percent)) / percent
}
