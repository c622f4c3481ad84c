import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { audioBytes, engineWith } from '../testing/engineFakes'
import { settle } from '../testing/engineTimers'
import { CACHE_EXPIRY_TIME } from './refill'
import type { QueueItem } from './types'

const DAY = '/root/好物/2026-12-30/'
const SCRIPT = '[开场白]\n欢迎\n[卖点]\n好用\n[价格]\n便宜\n[卖点]\n好用'


function setup(script = SCRIPT) {
  const s = engineWith(script)
  const { rig } = s
  // every rewrite request answers ten fresh lines of its category
  let n = 0
  rig.fission = (_seed, category) => Array.from({ length: 10 }, () => `${category}改写${n++}`).join('\n')
  return s
}

function queued(count: number): QueueItem[] {
  return Array.from({ length: count }, (_, i) => ({ type: 'X', path: `/q/${i}.mp3`, text: `排队${i}` }))
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 11, 30, 10, 0, 0) })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('queue check and refill', () => {
  it.each([
    [14, 6],
    [15, 0],
    [0, 20],
  ])('a main queue of %i items gets %i more', async (length, added) => {
    const s = setup()
    s.engine.state.isLive = true
    s.engine.state.itemLoaded = true
    s.engine.state.audioQueue = queued(length)
    s.checkMainQueue()
    await settle(5000)
    expect(s.engine.state.audioQueue.length).toBe(length + added)
    expect(s.rig.synth).toHaveLength(added)
    if (!added) expect(s.rig.chatCalls).toHaveLength(0)
  })

  it('asks once per distinct entry, never for the opening, and skips played, queued and repeated rewrites', async () => {
    const s = setup()
    s.engine.state.isLive = true
    s.engine.state.audioQueue = [{ type: 'X', path: '/q/0.mp3', text: '已排队' }, ...queued(13)]
    s.engine.state.playedContentSet = new Set(['已播放'])
    s.engine.state.itemLoaded = true
    s.rig.fission = (_seed, category) =>
      category === '卖点' ? '已播*放\n已排队\n新句\n*新句*\n另一句' : '价格句'
    void s.refillMainQueue()
    await settle(2000)
    expect(s.rig.chatCalls.map((c) => c.args[1]).sort()).toEqual(['价格', '卖点'])
    expect(s.rig.synth.map((x) => x.text).sort()).toEqual(['价格句', '另一句', '新句'])
  })

  it('numbers continue from the files of every day folder', async () => {
    const s = setup()
    for (let i = 0; i < 12; i++) s.rig.disk.put(`/root/好物/2026-12-29/${i}.mp3`, audioBytes(1000, `y${i}`))
    s.engine.state.isLive = true
    s.engine.state.itemLoaded = true
    s.engine.state.audioQueue = queued(17)
    void s.refillMainQueue()
    await settle(1000)
    expect(s.rig.synth.map((x) => x.path)).toEqual([12, 13, 14].map((n) => `${DAY}${n}.mp3`))
    expect(Object.keys(s.rig.disk.index(DAY))).toEqual(['12.mp3', '13.mp3', '14.mp3'])
  })

  it('the rewrite cache: within 30 min no request; after it a new one seeded by a played line', async () => {
    const s = setup()
    s.engine.state.playHistory.push({ type: '卖点', text: '播过的卖点' })
    await s.getFissionContents('卖点', '好用', 'info', '中文')
    await settle(CACHE_EXPIRY_TIME - 1)
    await s.getFissionContents('卖点', '好用', 'info', '中文')
    expect(s.rig.chatCalls).toHaveLength(1)
    await settle(CACHE_EXPIRY_TIME)
    await s.getFissionContents('卖点', '好用', 'info', '中文')
    expect(s.rig.chatCalls).toHaveLength(2)
    expect(s.rig.chatCalls[1].args[0]).toBe('播过的卖点')
  })

  it('passes repeat while the queue stays under 8, and stop when it is full', async () => {
    const s = setup()
    s.engine.state.isLive = true
    s.engine.state.itemLoaded = true
    let calls = 0
    // the first answers bring 1 line per category, later ones plenty
    s.rig.fission = (_seed, category) => (++calls <= 2 ? `${category}一` : Array.from({ length: 10 }, (_, i) => `${category}${calls}-${i}`).join('\n'))
    void s.refillMainQueue()
    await settle(5000)
    expect(s.engine.state.audioQueue.length).toBe(20)
    expect(calls).toBe(4)
  })

  it('stop during a pass: nothing is appended, the file being made is removed, nothing is indexed', async () => {
    const s = setup()
    s.engine.state.isLive = true
    s.engine.state.itemLoaded = true
    s.rig.synthMs = 1000
    void s.refillMainQueue()
    await settle(500)
    expect(s.rig.synth).toHaveLength(1)
    const stop = s.engine.stopLiveStreaming()
    await settle(5000)
    await stop
    expect(s.engine.state.audioQueue).toEqual([])
    expect(s.rig.synth).toHaveLength(1)
    expect(s.rig.disk.has(s.rig.synth[0].path)).toBe(false)
    expect(s.rig.disk.index(DAY)).toEqual({})
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('a live across midnight', () => {
  it('the refill after midnight writes into the new day folder with numbers that continue', async () => {
    vi.setSystemTime(new Date(2026, 11, 30, 23, 59, 0))
    const s = setup('[开场白]\n欢迎\n[卖点]\n好用')
    s.rig.lineMs = () => 20000
    const start = s.engine.toggleLiveStreaming()
    await settle(500)
    await start
    expect(Object.keys(s.rig.disk.index(DAY))).toEqual(['0.mp3', '1.mp3'])
    // the checks refill into today's folder; drain the queue once the day has turned
    await settle(65 * 1000)
    expect(Object.keys(s.rig.disk.index(DAY)).length).toBeGreaterThan(2)
    s.engine.state.audioQueue.splice(0)
    await settle(10 * 1000)
    const next = '/root/好物/2026-12-31/'
    const names = Object.keys(s.rig.disk.index(next))
    expect(names.length).toBeGreaterThan(0)
    // one numbering over both days: no number twice, none skipped
    const numbers = [...Object.keys(s.rig.disk.index(DAY)), ...names].map((n) => parseInt(n, 10)).sort((a, b) => a - b)
    expect(numbers).toEqual(numbers.map((_, i) => i))
    expect(Math.min(...names.map((n) => parseInt(n, 10)))).toBeGreaterThan(Math.max(...Object.keys(s.rig.disk.index(DAY)).map((n) => parseInt(n, 10))))
  })
})

describe('no busy loops in the refill', () => {
  it('an hour of failing chat sends a bounded number of requests and folder listings', async () => {
    const s = setup()
    s.rig.inputs.messages = []
    s.rig.fission = () => Promise.reject('HTTP 500')
    s.rig.barrage = () => Promise.reject('HTTP 500')
    s.rig.synthFails = () => true
    // a viewer writes every second
    const chatter = setInterval(() => {
      s.rig.inputs.messages.push({ type: 'chat', id: String(Date.now()), name: 'v', msg: '在吗', time: Date.now() })
      if (s.rig.inputs.messages.length > 50) s.rig.inputs.messages.shift()
    }, 1000)
    const start = s.engine.toggleLiveStreaming()
    await settle(1000)
    await start
    await settle(Number(process.env.HOUR_MS ?? 60 * 60 * 1000))
    clearInterval(chatter)
    const fission = s.rig.chatCalls.filter((c) => c.kind === 'fission').length
    const replies = s.rig.chatCalls.filter((c) => c.kind === 'barrage').length
    // two entries to rewrite per pass; passes at most once a minute once backed off
    expect(fission).toBeLessThan(2 * 80)
    expect(replies).toBeLessThan(80)
    expect((s.rig.disk.calls.listDirectories ?? 0) + (s.rig.disk.calls.listAudioFiles ?? 0)).toBeLessThan(1500)
    const stop = s.engine.stopLiveStreaming()
    await settle(200)
    await stop
  })
})
