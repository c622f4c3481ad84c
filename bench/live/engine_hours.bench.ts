// An 8-hour live of the engine on a virtual clock, with peers that answer at once (the in-memory
// fakes of the engine tests): page heap after the first and the last hour, and the engine's CPU
// time per played item, against the same clock and fake player playing the same number of items
// with no engine (the plain way).
//   cd ui && node --expose-gc ./node_modules/vite-node/vite-node.mjs ../bench/live/engine_hours.bench.ts [hours]
import { performance } from 'node:perf_hooks'
import { createLiveEngine } from '@/live/engine/engine'
import { audioBytes, createEngineRig, FakePlayer } from '@/live/testing/engineFakes'
import { projectOf } from '@/live/project/record'

const HOURS = Number(process.argv[2] ?? 8)
const HOUR = 60 * 60 * 1000

/** A virtual clock behind Date.now and the global timer functions. */
class Clock {
  now = new Date(2026, 11, 30, 9, 0, 0).getTime()
  private next = 1
  private timers = new Map<number, { at: number; fn: () => void; every: number }>()
  install() {
    const g = globalThis as any
    Date.now = () => this.now
    g.setTimeout = (fn: () => void, ms = 0) => this.add(fn, ms, 0)
    g.setInterval = (fn: () => void, ms = 0) => this.add(fn, ms, Math.max(1, ms))
    g.clearTimeout = g.clearInterval = (id: number) => void this.timers.delete(id)
  }
  private add(fn: () => void, ms: number, every: number) {
    const id = this.next++
    this.timers.set(id, { at: this.now + Math.max(0, ms), fn, every })
    return id
  }
  async advance(ms: number) {
    const end = this.now + ms
    for (;;) {
      // let what is under way register its timers first
      await new Promise((r) => setImmediate(r))
      let id = -1
      let at = Infinity
      for (const [k, t] of this.timers) if (t.at < at) (at = t.at), (id = k)
      if (id < 0 || at > end) break
      const t = this.timers.get(id)!
      this.now = at
      if (t.every) t.at += t.every
      else this.timers.delete(id)
      try {
        t.fn()
      } catch (e) {
        console.error("timer failed", e)
      }
    }
    this.now = end
  }
}

const heapMb = () => {
  ;(globalThis as any).gc?.()
  return process.memoryUsage().heapUsed / 1e6
}

async function engineLive(clock: Clock) {
  const rig = createEngineRig()
  rig.inputs.project = projectOf({
    ...rig.inputs.project,
    referenceSpeech: '[开场白]\n欢迎\n[卖点]\n好用\n[价格]\n便宜\n[售后]\n放心',
    referenceKeywords: { k: ['杯子'] },
  })
  rig.synthMs = 0
  rig.lineMs = () => 5000
  let n = 0
  rig.fission = (_s, category) => Array.from({ length: 10 }, () => `${category}的新说法${n++}`).join('\n')
  rig.barrage = () => `回复${n++}`
  const engine = createLiveEngine(rig.ports)
  const viewers = setInterval(() => {
    rig.inputs.messages.push({ type: 'chat', id: String(Date.now()), name: '观众', msg: '杯子怎么样', time: Date.now() })
    if (rig.inputs.messages.length > 200) rig.inputs.messages.splice(0, 100)
  }, 10000)
  const start = engine.toggleLiveStreaming()
  await clock.advance(2000)
  await start
  const figures: string[] = []
  let cpu = 0
  let heap1 = 0
  for (let h = 1; h <= HOURS; h++) {
    const t0 = process.cpuUsage()
    await clock.advance(HOUR)
    const used = process.cpuUsage(t0)
    cpu += used.user + used.system
    const heap = heapMb()
    if (h === 1) heap1 = heap
    figures.push(`hour ${h}: heap ${heap.toFixed(1)} MB, played ${engine.state.playHistory.length}, preloaded ${engine.internals.ctx.preload.size}, addresses alive ${rig.player.live.size}`)
  }
  clearInterval(viewers)
  const played = engine.state.playHistory.length
  const stop = engine.stopLiveStreaming()
  await clock.advance(200)
  await stop
  engine.dispose()
  return { figures, played, cpuPerItemUs: cpu / played, growthMb: heapMb() - heap1, history: played, disk: rig.disk.files.size }
}

/** The plain way: the same fake player plays `items` items one after another, nothing else. */
async function bareLive(clock: Clock, items: number) {
  const player = new FakePlayer()
  let left = items
  const t0 = process.cpuUsage()
  let finished = false
  await new Promise<void>((done) => {
    const next = () => {
      if (left-- <= 0) {
        finished = true
        return done()
      }
      const url = player.createObjectUrl(audioBytes(5000, 'x'))
      const a = player.create(url)
      a.on('ended', () => {
        player.revokeObjectUrl(url)
        setTimeout(next, 50)
      })
      void a.play()
    }
    next()
    void (async () => {
      while (!finished) await clock.advance(60 * 1000)
    })()
  })
  const used = process.cpuUsage(t0)
  return (used.user + used.system) / items
}

const clock = new Clock()
clock.install()
const t = performance.now()
const live = await engineLive(clock)
const bare = await bareLive(clock, live.played)
for (const f of live.figures) console.log(f)
console.log(`heap growth from hour 1 to hour ${HOURS}: ${live.growthMb.toFixed(2)} MB (play history ${live.history} entries, kept without limit; fake disk ${live.disk} files)`)
console.log(`engine CPU per played item: ${live.cpuPerItemUs.toFixed(0)} µs; the fake player alone: ${bare.toFixed(0)} µs`)
console.log(`wall time ${((performance.now() - t) / 1000).toFixed(1)} s`)
