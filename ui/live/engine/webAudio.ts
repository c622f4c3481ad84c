// The engine's player on the web view's own audio elements, fed from object addresses of a
// file's bytes (the web view decodes by content, so a WAV stored under an ".mp3" name plays too).
import type { AudioHandle, PlayerEvent, PlayerPort } from './types'

/** How long an element may take to load a file before it can play it through. */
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
    prepare(url) {
      // the element that will play the file, loaded and paused: starting it later needs no
      // media pipeline to be built
      return new Promise<AudioHandle>((resolve, reject) => {
        const audio = make()
        audio.preload = 'auto'
        const done = (ok: boolean) => {
          clearTimeout(timer)
          audio.removeEventListener('canplay', ready)
          audio.removeEventListener('error', failed)
          if (ok) {
            resolve(handle(audio))
            return
          }
          audio.removeAttribute('src')
          audio.load()
          reject('the file did not load')
        }
        const ready = () => done(true)
        const failed = () => done(false)
        const timer = setTimeout(failed, PROBE_LIMIT_MS)
        audio.addEventListener('canplay', ready)
        audio.addEventListener('error', failed)
        audio.src = url
        audio.load()
      })
    },
  }
}
