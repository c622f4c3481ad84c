// The engine's player on the web view's own audio elements, fed from object addresses of a
// file's bytes (the web view decodes by content, so a WAV stored under an ".mp3" name plays too).
import type { AudioHandle, PlayerEvent, PlayerPort } from './types'

/** How long a silent element may take to load a file's metadata. */
export const PROBE_LIMIT_MS = 15000

function handle(audio: HTMLAudioElement): AudioHandle {
  return {
    play: () => audio.play(),
    pause: () => audio.pause(),
    stop() {
      audio.pause()
      audio.currentTime = 0
      audio.removeAttribute('src')
      audio.load()
    },
    get paused() {
      return audio.paused
    },
    get duration() {
      return audio.duration
    },
    get currentTime() {
      return audio.currentTime
    },
    on(event: PlayerEvent, handler: () => void) {
      audio.addEventListener(event, handler)
    },
  }
}

export function webAudioPlayer(make: (src?: string) => HTMLAudioElement = (src) => new Audio(src)): PlayerPort {
  return {
    createObjectUrl: (bytes) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/mpeg' })),
    revokeObjectUrl: (url) => URL.revokeObjectURL(url),
    create: (url) => handle(make(url)),
    probeDuration(url) {
      return new Promise<number>((resolve, reject) => {
        const audio = make()
        audio.muted = true
        audio.preload = 'metadata'
        const done = (ok: boolean) => {
          clearTimeout(timer)
          const duration = audio.duration
          audio.onloadedmetadata = audio.onerror = null
          audio.removeAttribute('src')
          audio.load()
          if (ok) resolve(duration)
          else reject('the file did not load')
        }
        const timer = setTimeout(() => done(false), PROBE_LIMIT_MS)
        audio.onloadedmetadata = () => done(true)
        audio.onerror = () => done(false)
        audio.src = url
      })
    },
  }
}
