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
  stop() {
    this.state = 'inactive'
    // the web view reports the data, then the stop, after the call returns
    setTimeout(() => {
      for (const d of this.data) this.ondataavailable?.({ data: d })
      this.onstop?.()
    }, 0)
  }
}

class FakeAudioContext {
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
  /** resolves the pending microphone request (when `manual`) */
  open(): void
  refuse: boolean
  manual: boolean
}

/** Installs the stand-ins; `supported` lists the formats the recorder accepts. */
export function installMedia(supported: string[]): Microphone {
  FakeRecorder.supported = new Set(supported)
  FakeRecorder.made = []
  const pending: (() => void)[] = []
  const mic: Microphone = {
    streams: [],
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
      getUserMedia: () =>
        new Promise((res, rej) => {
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
