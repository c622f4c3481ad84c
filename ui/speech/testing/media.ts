// Stand-ins for the web view's microphone, media recorder and audio analysis, for recorder tests.
import { vi } from 'vitest'

export class FakeTrack {
  stopped = false
  stop() {
    this.stopped = true
  }
}

export class FakeStream {
  tracks = [new FakeTrack()]
  getTracks() {
    return this.tracks
  }
}

export class FakeRecorder {
  static supported = new Set<string>()
  static made: FakeRecorder[] = []
  static isTypeSupported(type: string) {
    return FakeRecorder.supported.has(type)
  }
  state: 'inactive' | 'recording' = 'inactive'
  ondataavailable: ((e: { data: Blob }) => void) | null = null
  onstop: (() => void) | null = null
  onerror: ((e: Event) => void) | null = null
  /** the data delivered when stopped (none for an empty recording) */
  data: Blob[] = [new Blob(['sample'])]
  constructor(
    public stream: FakeStream,
    public options: { mimeType: string },
  ) {
    FakeRecorder.made.push(this)
  }
  start() {
    this.state = 'recording'
  }
  /** reports a failure as the web view does: the error, then the stop */
  fail() {
    this.onerror?.(new Event('error'))
  }
  stop() {
    if (this.state === 'inactive') return
    this.state = 'inactive'
    // the web view reports the data, then the stop, after the call returns
    setTimeout(() => {
      for (const d of this.data) this.ondataavailable?.({ data: d })
      this.onstop?.()
    }, 0)
  }
}

/** How the stand-in decodes a recording: to some seconds of sound, not at all, or never. */
export const decoding: { result: 'sound' | 'silence' | 'fail' | 'never'; seen: Blob[] } = { result: 'sound', seen: [] }

class FakeAudioContext {
  decodeAudioData(data: ArrayBuffer): Promise<{ duration: number }> {
    decoding.seen.push(new Blob([data]))
    if (decoding.result === 'fail') return Promise.reject(new DOMException('Decoding failed', 'EncodingError'))
    if (decoding.result === 'never') return new Promise(() => {})
    return Promise.resolve({ duration: decoding.result === 'sound' ? 1.5 : 0 })
  }
  createAnalyser() {
    return { fftSize: 0, frequencyBinCount: 128, getByteFrequencyData: () => {} }
  }
  createMediaStreamSource() {
    return { connect: () => {}, disconnect: () => {} }
  }
  close() {
    return Promise.resolve()
  }
}

export interface Microphone {
  streams: FakeStream[]
  /** the constraints of each request */
  asked: MediaStreamConstraints[]
  /** resolves the pending microphone request (when `manual`) */
  open(): void
  refuse: boolean
  manual: boolean
}

/** Installs the stand-ins; `supported` lists the formats the recorder accepts. */
export function installMedia(supported: string[]): Microphone {
  FakeRecorder.supported = new Set(supported)
  FakeRecorder.made = []
  decoding.result = 'sound'
  decoding.seen = []
  const pending: (() => void)[] = []
  const mic: Microphone = {
    streams: [],
    asked: [],
    refuse: false,
    manual: false,
    open: () => pending.shift()?.(),
  }
  vi.stubGlobal('MediaRecorder', FakeRecorder)
  vi.stubGlobal('AudioContext', FakeAudioContext)
  vi.stubGlobal('requestAnimationFrame', () => 1)
  vi.stubGlobal('cancelAnimationFrame', () => {})
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: {
      getUserMedia: (constraints: MediaStreamConstraints) =>
        new Promise((res, rej) => {
          mic.asked.push(constraints)
          const go = () => {
            if (mic.refuse) return rej(new DOMException('denied', 'NotAllowedError'))
            const s = new FakeStream()
            mic.streams.push(s)
            res(s)
          }
          if (mic.manual) pending.push(go)
          else go()
        }),
    },
  })
  URL.createObjectURL = () => 'blob:preview'
  URL.revokeObjectURL = () => {}
  return mic
}
