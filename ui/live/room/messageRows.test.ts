import { describe, expect, it } from 'vitest'
import { effectScope, nextTick, shallowRef } from 'vue'
import { makeItem, pushMessage, type LiveMessage } from '@/connectors/messageItems'
import { REFRESH_GAP_MS, createMessageRows } from './messageRows'

/** The rows over a list, with frames, timers and the clock in the test's hand. */
function rig(start: LiveMessage[] = []) {
  const list = shallowRef<LiveMessage[]>(start)
  let clock = 1000
  let frames: (() => void)[] = []
  let timers: { at: number; fn: () => void }[] = []
  const scrolls: string[][] = []
  const scope = effectScope()
  const view = scope.run(() =>
    createMessageRows(list, {
      frame: (fn) => void frames.push(fn),
      later: (fn, ms) => void timers.push({ at: clock + ms, fn }),
      now: () => clock,
      scrollToEnd: () => scrolls.push(shownTexts()),
    }),
  )!
  const shownTexts = () => view.rows.value.map((r) => r.item.msg)
  const push = (msg: string, at = clock) => pushMessage(list, { value: ['chat'] }, makeItem('chat', 'n', msg, at), view.scrollToBottom)
  const frame = async () => {
    const run = frames
    frames = []
    run.forEach((f) => f())
    await nextTick()
    await nextTick()
  }
  const advance = async (ms: number) => {
    clock += ms
    const due = timers.filter((t) => t.at <= clock)
    timers = timers.filter((t) => t.at > clock)
    due.forEach((t) => t.fn())
    await nextTick()
  }
  return { list, view, shownTexts, push, frame, advance, scrolls, stop: () => scope.stop() }
}

describe('the shown message rows', () => {
  it('a message after a quiet spell is shown at once, and the list scrolls once it is rendered', async () => {
    const r = rig()
    r.push('a')
    await nextTick()
    await nextTick()
    expect(r.shownTexts()).toEqual(['a'])
    expect(r.scrolls).toEqual([['a']])
    r.stop()
  })

  it('a burst is shown at most once per gap, in an animation frame: every message, in order, then one scroll', async () => {
    const r = rig()
    r.push('m0')
    await nextTick()
    for (let i = 1; i <= 150; i++) {
      r.push(`m${i}`)
      await nextTick()
    }
    // the burst waits for the gap and then for a frame
    expect(r.shownTexts()).toEqual(['m0'])
    await r.advance(REFRESH_GAP_MS - 1)
    await r.frame()
    expect(r.shownTexts()).toEqual(['m0'])
    await r.advance(1)
    expect(r.shownTexts()).toEqual(['m0'])
    await r.frame()
    const last100 = Array.from({ length: 100 }, (_, i) => `m${i + 51}`)
    expect(r.shownTexts()).toEqual(last100)
    expect(r.scrolls).toEqual([['m0'], last100])
    // nothing new: no further refresh nor scroll
    await r.advance(REFRESH_GAP_MS)
    await r.frame()
    expect(r.scrolls).toHaveLength(2)
    r.stop()
  })

  it('rows keep their own key while shown, and equal events of one millisecond get keys apart', async () => {
    const r = rig()
    r.push('same', 5)
    r.push('same', 5)
    await nextTick()
    const [a, b] = r.view.rows.value
    expect(a.item.id).toBe(b.item.id)
    expect(a.key).not.toBe(b.key)
    await r.advance(REFRESH_GAP_MS)
    r.push('next')
    await nextTick()
    await r.frame()
    expect(r.view.rows.value.map((x) => x.key)).toEqual([a.key, b.key, expect.any(Number)])
    expect(new Set(r.view.rows.value.map((x) => x.key)).size).toBe(3)
    r.stop()
  })

  it('a message the host typed is shown at once even within a burst', async () => {
    const r = rig()
    r.push('a')
    await nextTick()
    r.push('b')
    r.list.value = [...r.list.value, makeItem('chat', '[系统]x', 'typed', 1)]
    r.view.showNow()
    expect(r.shownTexts()).toEqual(['a', 'b', 'typed'])
    r.stop()
  })
})
