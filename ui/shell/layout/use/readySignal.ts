// "frontend-ready" to the core, once, 500 ms after the layout is mounted: it ends the splash.
import { onMounted } from 'vue'
import type { AppEvents } from '../../services'

export const READY_DELAY_MS = 500

export function useReadySignal(events: AppEvents): void {
  onMounted(() => {
    setTimeout(() => {
      events.emit('frontend-ready').catch(() => {})
    }, READY_DELAY_MS)
  })
}
