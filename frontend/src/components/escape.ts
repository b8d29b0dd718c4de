// Escape closes a view's own inline form (a confirmation, a name to enter, a viewer) when no dialog
// above it took the key first (the window's handler closes dialogs and marks the key as used).
// `close` answers whether it closed something.
import { onMounted, onUnmounted } from 'vue'

export function onEscape(close: () => boolean): void {
  const handler = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return
    if (close()) e.preventDefault()
  }
  onMounted(() => window.addEventListener('keydown', handler))
  onUnmounted(() => window.removeEventListener('keydown', handler))
}
