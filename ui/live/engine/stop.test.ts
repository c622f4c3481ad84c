import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { audioBytes, engineWith, scriptOf } from '../testing/engineFakes'
import { act, settle } from '../testing/engineTimers'

const DAY = '/root/好物/2026-12-30/'

const setup = (script = scriptOf(3)) => engineWith(script)

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 11, 30, 10, 0, 0) })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('stop means stop', () => {
  it('stopped mid-item and started again, the first item of the new live plays', async () => {
    const { rig, engine } = setup()
    rig.lineMs = () => 10000
    await act(engine.toggleLiveStreaming(), 500)
    await settle(2000)
    expect(engine.state.itemLoaded).toBe(true)
    await act(engine.toggleLiveStreaming(), 200)
    expect(engine.state.itemLoaded).toBe(false)
    expect(rig.player.playing.size).toBe(0)
    // the earlier audio is offered; continue with it
    await act(engine.toggleLiveStreaming(), 500)
    await act(engine.onExistingAudioChoice('continue'), 100)
    expect(rig.player.playing.size).toBe(1)
    expect(engine.state.currentText).toBe('句子0')
  })

  it('no timer survives the stop or the unmount, and every object address is released', async () => {
    const { rig, engine } = setup()
    await act(engine.toggleLiveStreaming(), 500)
    await settle(4000)
    await act(engine.toggleLiveStreaming(), 200)
    expect(vi.getTimerCount()).toBe(0)
    expect(rig.player.live.size).toBe(0)
    await act(engine.toggleLiveStreaming(), 500)
    await act(engine.onExistingAudioChoice('continue'), 3000)
    engine.dispose()
    expect(vi.getTimerCount()).toBe(0)
    expect(rig.player.live.size).toBe(0)
    expect(rig.player.playing.size).toBe(0)
  })

  it('a queued reply, the reply playing and a reply whose play failed lose their files at the stop', async () => {
    const { rig, engine } = setup(scriptOf(1))
    rig.lineMs = () => 60000
    await act(engine.toggleLiveStreaming(), 500)
    const put = (name: string, ok = true) => {
      rig.disk.put(DAY + name, ok ? audioBytes(60000, name) : 'not audio')
      return { type: 'barrage', path: DAY + name, text: name, played: false }
    }
    // a broken reply first: its play fails, then the next reply plays
    engine.state.priorityAudioQueue.push(put('priority_1_0.mp3', false), put('priority_1_1.mp3'), put('priority_2_0.mp3'))
    engine.internals.ctx.lastMainTime = Date.now()
    // end the script item early
    rig.player.playing.forEach((a) => ((a as any).duration = 0.001))
    await settle(1000)
    expect(engine.state.currentText).toBe('priority_1_1.mp3')
    await act(engine.toggleLiveStreaming(), 200)
    expect(rig.disk.children(DAY).files.filter((n) => n.startsWith('priority_'))).toEqual([])
    expect(rig.disk.has(DAY + '0.mp3')).toBe(true)
  })

  it('stop during the initial generation: nothing plays, no timer runs, the line being made is not kept', async () => {
    const { rig, engine } = setup(scriptOf(6))
    rig.synthMs = 1000
    const start = engine.toggleLiveStreaming()
    await settle(2500)
    const cancel = engine.cancelInitialGeneration()
    await settle(5000)
    await Promise.all([start, cancel])
    expect(engine.state.isLive).toBe(false)
    expect(rig.player.started).toEqual([])
    expect(vi.getTimerCount()).toBe(0)
    const kept = Object.keys(rig.disk.index(DAY))
    expect(rig.disk.children(DAY).files.filter((n) => n.endsWith('.mp3')).sort()).toEqual(kept.sort())
  })

  it('a new start while a line of the stopped live is still being made never reuses its number', async () => {
    const { rig, engine } = setup(scriptOf(2))
    rig.synthMs = 3000
    const first = engine.toggleLiveStreaming()
    await settle(1000)
    // stop (through the progress dialog) and start again at once
    const cancel = engine.cancelInitialGeneration()
    await settle(200)
    rig.synthMs = 10
    const second = engine.toggleLiveStreaming()
    await settle(5000)
    await Promise.all([first, cancel, second])
    const paths = rig.synth.map((x) => x.path)
    expect(new Set(paths).size).toBe(paths.length)
    expect(rig.disk.has(DAY + '1.mp3')).toBe(true)
    expect(rig.disk.index(DAY)['1.mp3']).toBeDefined()
  })
})
