// The engine's player on the web view's own audio elements, fed from object addresses of a
// file's bytes (the web view decodes by content, so a WAV stored under an ".mp3" name plays too).
import type { AudioHandle, PlayerEvent, PlayerPort } from './types'

/** How long a silent element may take to load a file's metadata. */
export const PROBE_LIMIT_MS = 15000

/**
 * Elements are kept for the next item instead of one new element per line: a line gives its
 * element back when it is stopped (its listeners removed, its source dropped), so a live of hours
 * makes two or three elements, not two per line, and the next start needs no new element.
 */
class ElementPool {
  private free: HTMLAudioElement[] = []
  constructor(private make: (src?: string) => HTMLAudioElement) {}
  take(): HTMLAudioElement {
    return this.free.pop() ?? this.make()
  }
  give(audio: HTMLAudioElement) {
    if (!this.free.includes(audio) && this.free.length < 4) this.free.push(audio)
  }
}

function release(audio: HTMLAudioElement) {
  audio.pause()
  audio.removeAttribute('src')
  audio.load()
}

function handle(audio: HTMLAudioElement, pool: ElementPool): AudioHandle {
  const listeners: [PlayerEvent, () => void][] = []
  let given = false
  return {
    play: () => (given ? Promise.reject(new Error('the element was stopped')) : audio.play()),
    pause: () => {
      if (!given) audio.pause()
    },
    stop() {
      if (given) return
      given = true
      for (const [event, handler] of listeners) audio.removeEventListener(event, handler)
      listeners.length = 0
      release(audio)
      pool.give(audio)
    },
    get paused() {
      return given || audio.paused
    },
    get duration() {
      return audio.duration
    },
    get currentTime() {
      return audio.currentTime
    },
    on(event: PlayerEvent, handler: () => void) {
      if (given) return
      listeners.push([event, handler])
      audio.addEventListener(event, handler)
    },
  }
}

export function webAudioPlayer(make: (src?: string) => HTMLAudioElement = (src) => new Audio(src)): PlayerPort {
  const players = new ElementPool(make)
  const probes = new ElementPool(make)
  return {
    createObjectUrl: (bytes) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/mpeg' })),
    revokeObjectUrl: (url) => URL.revokeObjectURL(url),
    create(url) {
      const audio = players.take()
      audio.muted = false
      audio.preload = 'auto'
      audio.src = url
      return handle(audio, players)
    },
    probeDuration(url) {
      return new Promise<number>((resolve, reject) => {
        const audio = probes.take()
        audio.muted = true
        audio.preload = 'metadata'
        const done = (ok: boolean) => {
          clearTimeout(timer)
          const duration = audio.duration
          audio.onloadedmetadata = audio.onerror = null
          release(audio)
          probes.give(audio)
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
