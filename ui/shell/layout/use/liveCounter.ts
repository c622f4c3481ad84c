// The live flag and the seconds since the live started, driven by the live-room page's
// "live-streaming-status" on the in-page bus.
import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import type { Emitter } from '@/base/emitter'
import { formatDuration } from '../format'

export function useLiveCounter(bus: Emitter) {
  const isLive = ref(false)
  const liveSeconds = ref(0)
  const liveDuration = computed(() => formatDuration(liveSeconds.value))
  let timer: ReturnType<typeof setInterval> | undefined

  function stop() {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }

  function onLiveStatus(live: boolean) {
    if (live) {
      isLive.value = true
      liveSeconds.value = 0
      stop()
      timer = setInterval(() => {
        liveSeconds.value++
      }, 1000)
    } else {
      stop()
      liveSeconds.value = 0
      isLive.value = false
    }
  }

  onMounted(() => bus.on('live-streaming-status', onLiveStatus))
  onBeforeUnmount(() => {
    stop()
    bus.off('live-streaming-status', onLiveStatus)
  })

  return { isLive, liveSeconds, liveDuration }
}
