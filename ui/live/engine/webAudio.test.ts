import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { engineWith } from '../testing/engineFakes'
import { act, settle } from '../testing/engineTimers'
import { webAudioPlayer } from './webAudio'

/** A stand-in of the web view's audio element: every source lasts one second. */
class FakeElement extends EventTarget {
  static made: FakeElement[] = []
  listeners = 0
  paused = true
  muted = false
  preload = ''
  currentTime = 0
  duration = NaN
  onloadedmetadata: (() => void) | null = null
  onerror: (() => void) | null = null
  private source = ''
  private timers: ReturnType<typeof setTimeout>[] = []
  constructor() {
    super()
    FakeElement.made.push(this)
  }
  get src() {
    return this.source
  }
  set src(v: string) {
    this.source = v
    this.load()
  }
  removeAttribute(name: string) {
    if (name === 'src') this.source = ''
  }
  load() {
    for (const t of this.timers) clearTimeout(t)
    this.timers = []
    this.paused = true
    this.currentTime = 0
    this.duration = NaN
    if (!this.source) return
    this.timers.push(
      setTimeout(() => {
        this.duration = 1
        this.onloadedmetadata?.()
        this.dispatchEvent(new Event('loadedmetadata'))
      }, 10),
    )
  }
  async play() {
    if (!this.source) throw new DOMException('no source', 'NotSupportedError')
    this.paused = false
    this.timers.push(
      setTimeout(() => {
        this.currentTime = 1
        this.paused = true
        this.dispatchEvent(new Event('timeupdate'))
        this.dispatchEvent(new Event('ended'))
      }, 1000),
    )
  }
  pause() {
    this.paused = true
  }
  addEventListener(type: string, fn: EventListenerOrEventListenerObject | null, o?: AddEventListenerOptions | boolean) {
    this.listeners++
    super.addEventListener(type, fn, o)
  }
  removeEventListener(type: string, fn: EventListenerOrEventListenerObject | null, o?: EventListenerOptions | boolean) {
    this.listeners--
    super.removeEventListener(type, fn, o)
  }
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 11, 30, 10, 0, 0) })
  FakeElement.made = []
})
afterEach(() => {
  vi.useRealTimers()
})

describe('the web view player over a long live', () => {
  it('keeps a few elements for all lines, each holding only the current line\'s listeners', async () => {
    const s = engineWith('[A]\na')
    s.rig.ports.player = webAudioPlayer((src) => {
      const el = new FakeElement()
      if (src) el.src = src
      return el as unknown as HTMLAudioElement
    })
    const { engine, rig } = s
    const DAY = '/root/好物/2026-12-30/'
    const items = Array.from({ length: 40 }, (_, i) => {
      const path = `${DAY}${i}.mp3`
      rig.disk.put(path, new Uint8Array([i]))
      rig.disk.indexEntry(DAY, `${i}.mp3`, `t${i}`, 'A')
      return { type: 'A', path, text: `t${i}` }
    })
    engine.state.isLive = true
    engine.state.audioQueue = items
    await act(s.playNextAudio(), 200)
    // replies queued while the script plays
    for (let i = 0; i < 10; i++) {
      const path = `${DAY}priority_${i}_0.mp3`
      rig.disk.put(path, new Uint8Array([100 + i]))
      engine.state.priorityAudioQueue.push({ type: 'barrage', path, text: `r${i}`, played: false })
      await settle(3000)
    }
    await settle(30000)
    expect(engine.state.playedCount).toBeGreaterThanOrEqual(50)
    expect(FakeElement.made.length).toBeLessThanOrEqual(4)
    for (const el of FakeElement.made) expect(el.listeners).toBeLessThanOrEqual(4)
    await act(engine.stopLiveStreaming(), 200)
    for (const el of FakeElement.made) expect(el.listeners).toBe(0)
  })
})
