// The message list as the page shows it. A burst of room messages changes the list hundreds of
// times a second, and every new set of rows makes the virtual list re-render and re-measure all
// the rows it shows. So the shown rows follow the list at most once per REFRESH_GAP_MS, in an
// animation frame; a change after a quiet spell is shown at once. The list is scrolled to its end
// once the rows it shows are rendered.
//
// Each row has a key of its own: two equal events within one millisecond share an item id, and
// the virtual list would show only one of them under a shared key.
import { markRaw, nextTick, shallowRef, watch, type Ref } from 'vue'
import type { LiveMessage } from '@/connectors/messageItems'

export const REFRESH_GAP_MS = 100

export interface MessageRow {
  key: number
  item: LiveMessage
}

export interface MessageRowPorts {
  /** runs the function before the next repaint */
  frame(fn: () => void): void
  later(fn: () => void, ms: number): void
  now(): number
  /** scrolls the shown list to its end */
  scrollToEnd(): void
}

export function createMessageRows(source: Ref<LiveMessage[]>, ports: MessageRowPorts) {
  const rowOf = new WeakMap<LiveMessage, MessageRow>()
  let nextKey = 0
  const rows = shallowRef<MessageRow[]>([])
  let shownList: LiveMessage[] | null = null
  let lastRefresh = -Infinity
  let scheduled = false
  let scrollWanted = false

  function row(item: LiveMessage): MessageRow {
    let r = rowOf.get(item)
    if (!r) rowOf.set(item, (r = markRaw({ key: nextKey++, item })))
    return r
  }

  function refresh() {
    shownList = source.value
    rows.value = shownList.map(row)
    lastRefresh = ports.now()
  }

  function scrollAfterRender() {
    if (!scrollWanted) return
    scrollWanted = false
    void nextTick(ports.scrollToEnd)
  }

  function schedule() {
    if (scheduled) return
    scheduled = true
    const run = () =>
      ports.frame(() => {
        scheduled = false
        if (shownList !== source.value) refresh()
        scrollAfterRender()
      })
    const wait = lastRefresh + REFRESH_GAP_MS - ports.now()
    if (wait > 0) ports.later(run, wait)
    else run()
  }

  function changed() {
    if (shownList === source.value) return
    if (scheduled || ports.now() - lastRefresh < REFRESH_GAP_MS) {
      schedule()
      return
    }
    refresh()
    scrollAfterRender()
  }

  refresh()
  // the first rows are no burst
  lastRefresh = -Infinity
  watch(source, changed)

  return {
    rows,
    /** Shows the list as it is now (a message the host typed himself). */
    showNow() {
      if (shownList !== source.value) refresh()
    },
    /** The connectors' scroll: done once the rows of the latest change are rendered. */
    scrollToBottom() {
      scrollWanted = true
      // after the change that came with it has been taken (at once, or for a later frame)
      void nextTick(() => {
        if (!scheduled) scrollAfterRender()
      })
    },
  }
}
