import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { audioBytes, createEngineRig, engineWith, scriptOf } from '../testing/engineFakes'
import { act, settle } from '../testing/engineTimers'
import { splitDisplayText } from './playback'
import type { QueueItem } from './types'

const DAY = '/root/好物/2026-12-30/'


const setup = (script = scriptOf(1)) => engineWith(script)

/** Puts a playable file on disk and gives its queue item. */
function file(rig: ReturnType<typeof createEngineRig>, name: string, text: string, ms = 3000, type = 'A'): QueueItem {
  const path = DAY + name
  rig.disk.put(path, audioBytes(ms, path))
  if (type !== 'barrage') rig.disk.indexEntry(DAY, name, text, type)
  return { type, path, text }
}

/** A live that runs with the given queues and nothing playing (timers of the live not started). */
function liveWith(s: ReturnType<typeof setup>, main: QueueItem[], replies: QueueItem[] = []) {
  s.engine.state.isLive = true
  s.engine.state.audioQueue = main
  s.engine.state.priorityAudioQueue = replies
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 11, 30, 10, 0, 0) })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('the pick', () => {
  it.each([
    [45000, 'reply'],
    [45001, 'script'],
    [10000, 'reply'],
  ])('%i ms after the last script pick the %s goes first', async (since, first) => {
    const s = setup()
    liveWith(s, [file(s.rig, '0.mp3', 'script')], [file(s.rig, 'priority_1_0.mp3', 'reply', 3000, 'barrage')])
    s.ctx.lastMainTime = Date.now() - since
    await act(s.playNextAudio())
    expect(s.engine.state.currentText).toBe(first)
  })

  it.each([
    [20000, ['s0', 'reply', 's1']],
    [50000, ['s0', 's1', 'reply']],
  ])('a script item of %i ms with a reply queued at 10 s', async (ms, order) => {
    const s = setup()
    liveWith(s, [file(s.rig, '0.mp3', 's0', ms), file(s.rig, '1.mp3', 's1', ms)])
    s.ctx.lastMainTime = Date.now() - 60000
    await act(s.playNextAudio())
    await settle(10000)
    s.engine.state.priorityAudioQueue.push(file(s.rig, 'priority_1_0.mp3', 'reply', 1000, 'barrage'))
    await settle(2 * ms + 5000)
    expect(s.engine.state.playHistory.map((h) => h.text)).toEqual(order)
  })

  it('drops a second item of the same text and skips a missing file', async () => {
    const s = setup()
    const gone: QueueItem = { type: 'A', path: DAY + '9.mp3', text: 'gone' }
    liveWith(s, [file(s.rig, '0.mp3', 'a'), file(s.rig, '1.mp3', 'a'), gone, file(s.rig, '2.mp3', 'b')])
    await act(s.playNextAudio(), 20000)
    expect(s.rig.player.started.slice(0, 2)).toEqual([DAY + '0.mp3', DAY + '2.mp3'])
    expect(s.engine.state.playHistory.map((h) => h.text).slice(0, 2)).toEqual(['a', 'b'])
  })

  it('one player at a time: a reply queued while the pick waits for the disk starts no second player', async () => {
    const s = setup()
    file(s.rig, '0.mp3', 'on disk', 5000)
    s.rig.disk.listMs = 300
    liveWith(s, [])
    const pick = s.playNextAudio()
    await settle(100)
    s.engine.state.priorityAudioQueue.push(file(s.rig, 'priority_1_0.mp3', 'reply', 5000, 'barrage'))
    void s.playNextAudio()
    await settle(20000)
    await pick
    expect(s.rig.player.maxPlaying).toBe(1)
    // the reply goes first (less than 45 s since the last script pick), then the file found on disk
    expect(s.rig.player.started.slice(0, 2)).toEqual([DAY + 'priority_1_0.mp3', DAY + '0.mp3'])
  })

  it('the end of an item counts it, records it and removes a reply file', async () => {
    const s = setup()
    const reply = file(s.rig, 'priority_1_0.mp3', 'reply', 1000, 'barrage')
    liveWith(s, [file(s.rig, '0.mp3', 'a', 1000)], [reply])
    s.ctx.lastMainTime = Date.now()
    await act(s.playNextAudio(), 5000)
    expect(s.engine.state.playedCount).toBe(2)
    expect(s.engine.state.playHistory).toEqual([
      { type: 'barrage', text: 'reply' },
      { type: 'A', text: 'a' },
    ])
    expect([...s.engine.state.playedContentSet]).toEqual(['reply', 'a'])
    expect(s.rig.disk.has(reply.path)).toBe(false)
    // an element that ended gives its media player back at once, not at garbage collection
    expect(s.rig.player.holding.size).toBe(0)
  })

  it('a refused play warns and goes on with the next item', async () => {
    const s = setup()
    liveWith(s, [file(s.rig, '0.mp3', 'a', 1000), file(s.rig, '1.mp3', 'b', 1000)])
    s.rig.player.refuse = true
    await act(s.playNextAudio(), 40)
    s.rig.player.refuse = false
    await settle(5000)
    expect(s.rig.messages.filter((m) => m.text === 'halvern.message.currentAudioPlayFailSkipping')).toHaveLength(1)
    expect(s.engine.state.playHistory[0].text).toBe('b')
  })
})

describe('no busy loops in playback', () => {
  it('with only the current text on disk the picks back off instead of listing folders without pause', async () => {
    const s = setup()
    file(s.rig, '0.mp3', 'only', 1000)
    s.rig.inputs.project.referenceSpeech = ''
    liveWith(s, [])
    await act(s.playNextAudio(), 60 * 60 * 1000)
    const listings = s.rig.disk.calls.listDirectories ?? 0
    // one listing of the project folder per pick; at most one pick every 5 s once backed off
    expect(listings).toBeLessThan(800)
    expect(s.rig.player.started.length).toBe(1)
  })

  it('when every play is refused the retries back off', async () => {
    const s = setup()
    const items = Array.from({ length: 5 }, (_, i) => file(s.rig, `${i}.mp3`, `t${i}`, 1000))
    liveWith(s, [...items])
    s.rig.player.refuse = true
    await act(s.playNextAudio(), 60 * 60 * 1000)
    expect(s.rig.disk.calls.listDirectories ?? 0).toBeLessThan(800)
  })
})

describe('preload', () => {
  it('the next file is read while the current one plays and taken from the cache', async () => {
    const s = setup()
    liveWith(s, [file(s.rig, '0.mp3', 'a', 2000), file(s.rig, '1.mp3', 'b', 2000)])
    await act(s.playNextAudio(), 500)
    expect(s.ctx.preload.has(DAY + '1.mp3')).toBe(true)
    const reads = s.rig.disk.reads.length
    await settle(1600)
    expect(s.rig.player.started).toEqual([DAY + '0.mp3', DAY + '1.mp3'])
    expect(s.rig.disk.reads.slice(reads)).not.toContain(DAY + '1.mp3')
  })

  it('holds only what can still play next: an item played from the other queue is released', async () => {
    const s = setup()
    liveWith(s, [file(s.rig, '0.mp3', 'a', 2000), file(s.rig, '1.mp3', 'b', 2000)])
    await act(s.playNextAudio(), 500)
    expect(s.ctx.preload.has(DAY + '1.mp3')).toBe(true)
    // a reply overtakes the preloaded script item, then the script item is dropped from the queue
    s.engine.state.priorityAudioQueue.push(file(s.rig, 'priority_1_0.mp3', 'r', 2000, 'barrage'))
    s.engine.state.audioQueue.splice(0)
    // nothing earlier on disk to draw for the empty queues
    for (const name of ['0.mp3', '1.mp3']) s.rig.disk.files.delete(DAY + name)
    await settle(2000)
    expect(s.ctx.preload.has(DAY + '1.mp3')).toBe(false)
    // addresses alive: the playing reply only
    expect(s.rig.player.live.size).toBe(1)
  })

  it('a preload that ends after the stop is released, never stored', async () => {
    const s = setup()
    liveWith(s, [file(s.rig, '1.mp3', 'b', 2000)])
    const slow = s.rig.player.probeDuration
    let release!: () => void
    s.rig.player.probeDuration = (url) => new Promise((r) => (release = () => r(slow(url))))
    const p = s.preloadNextAudio()
    await settle(0)
    await act(s.engine.stopLiveStreaming(), 200)
    release()
    await p
    expect(s.ctx.preload.size).toBe(0)
    expect(s.rig.player.live.size).toBe(0)
    expect(s.rig.player.holding.size).toBe(0)
  })
})

describe('the switch between lines', () => {
  /** Gaps (ms) between the end of each line and the start of the next. */
  const gaps = (s: ReturnType<typeof setup>) =>
    s.rig.player.endTimes.slice(0, s.rig.player.startTimes.length - 1).map((end, i) => s.rig.player.startTimes[i + 1] - end)

  // a read of a file and a listing of a folder take 300 ms each; the engine's own step after an end is 50 ms
  it.each([
    [
      'the next script line',
      (s: ReturnType<typeof setup>) => liveWith(s, [0, 1, 2].map((i) => file(s.rig, `${i}.mp3`, `s${i}`, 2000))),
    ],
    [
      'a reply answered while a line plays',
      (s: ReturnType<typeof setup>) => {
        liveWith(s, [file(s.rig, '0.mp3', 's0', 2000)])
        s.engine.state.interactionInterval = 60000
        s.rig.inputs.messages = [{ type: 'chat', id: 'm', name: '小王', msg: '好看吗', time: Date.now() }]
        s.rig.barrage = () => '回答'
        s.rig.lineMs = () => 2000
        setTimeout(() => void s.runInteractionTick(), 1500)
      },
    ],
    [
      'an earlier file when both queues run empty',
      (s: ReturnType<typeof setup>) => {
        file(s.rig, '1.mp3', 'b', 2000)
        file(s.rig, '2.mp3', 'c', 2000)
        liveWith(s, [file(s.rig, '0.mp3', 'a', 2000)])
      },
    ],
  ])('%s starts within the engine\'s step after the end: its file was loaded ahead', async (_, arrange) => {
    const s = setup()
    s.rig.disk.readMs = 300
    s.rig.disk.listMs = 300
    arrange(s)
    await act(s.playNextAudio(), 7000)
    expect(s.rig.player.startTimes.length).toBeGreaterThanOrEqual(2)
    for (const gap of gaps(s)) expect(gap).toBeLessThanOrEqual(60)
    expect(s.rig.player.maxPlaying).toBe(1)
  })

  it('every address loaded ahead is released: by its play, by the pick of another item, by the stop', async () => {
    const s = setup()
    file(s.rig, '5.mp3', 'old', 1000)
    liveWith(s, [0, 1, 2].map((i) => file(s.rig, `${i}.mp3`, `s${i}`, 1000)))
    await act(s.playNextAudio(), 1500)
    // a reply overtakes the loaded script head
    s.engine.state.priorityAudioQueue.push(file(s.rig, 'priority_1_0.mp3', 'r', 1000, 'barrage'))
    await settle(8000)
    await act(s.engine.stopLiveStreaming(), 200)
    expect(s.rig.player.holding.size).toBe(0)
    expect(s.rig.player.live.size).toBe(0)
  })
})

describe('pause, split and translation', () => {
  it('pause holds the item; pressing again resumes it; with no player it starts the next pick', async () => {
    const s = setup()
    liveWith(s, [file(s.rig, '0.mp3', 'a', 4000), file(s.rig, '1.mp3', 'b', 4000)])
    await act(s.playNextAudio(), 1000)
    s.engine.togglePause()
    await settle(30000)
    expect(s.engine.state.playHistory).toEqual([])
    s.engine.togglePause()
    await settle(3500)
    expect(s.engine.state.playHistory.map((h) => h.text)).toEqual(['a'])
    expect(s.rig.player.started).toHaveLength(2)
  })

  it.each([
    ['0123456789', 50, '01234'],
    ['0123456789', 98, '0123456789'],
    ['', 50, ''],
  ])('splitDisplayText(%s, %i) highlights %s', (text, percent, before) => {
    expect(splitDisplayText(text, percent).before).toBe(before)
  })

  it('a Chinese text is never translated; a late translation is not shown under the next item', async () => {
    const s = setup()
    s.engine.setTranslationEnabled(true)
    let answer!: (t: string) => void
    s.rig.translate = () => new Promise((r) => (answer = r))
    liveWith(s, [file(s.rig, '0.mp3', 'hello', 1000), file(s.rig, '1.mp3', '你好', 1000)])
    await act(s.playNextAudio(), 1500)
    expect(s.engine.state.currentText).toBe('你好')
    answer('你好呀')
    await settle(0)
    expect(s.rig.translateCalls).toEqual(['hello'])
    expect(s.engine.state.translatedText).toBe('')
    expect(s.engine.state.translationVisible).toBe(false)
  })
})
