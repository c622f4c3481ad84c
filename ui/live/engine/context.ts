// What the parts of the engine share: its ports and state, the live-session counter and the
// engine's own timers.
//
// The session counter is raised by every stop (and by the page's unmount). A flow that awaits
// takes the session when it starts and asks `ctx.current(session)` after each await: a stop, or a
// stop and a new start, voids whatever the flow would still do. Every deferred call and periodic
// timer goes through `later`/`every`, so that the stop can clear them all; nothing scheduled by
// one live survives into the next.
import type { EnginePorts, EngineState, QueueItem } from './types'

export interface Preloaded {
  url: string
  duration: number
}

export interface EngineContext {
  ports: EnginePorts
  state: EngineState
  session: number
  /** the flow of `session` may go on: no stop came since, and the live runs */
  current(session: number): boolean
  /** runs `fn` after `ms` unless the engine stops first */
  later(fn: () => void, ms: number): unknown
  cancel(id: unknown): void
  every(fn: () => void, ms: number): unknown
  cancelEvery(id: unknown): void
  /** clears every timer made by `later` and `every` */
  clearTimers(): void
  /** waits `ms` through the engine's timers; resolves false when a stop came meanwhile */
  sleep(ms: number, session: number): Promise<boolean>
  /** paths whose synthesis is under way (so that no number is given out twice) */
  reserved: Set<string>
  /** reply files taken off the reply queue and not yet removed */
  replyFilesToRemove: Set<string>
  preload: Map<string, Preloaded>
  /** the rewrite cache: key → lines and last use */
  fission: Map<string, { type: string; contents: string[]; lastUsed: number }>
  lastMainTime: number
  /** text of the message the host sees for a key */
  t(key: string): string
  /** removes files all at once, ignoring failures */
  removeFiles(paths: Iterable<string>): Promise<void>
}

export const isReplyFile = (path: string) => /(^|[\\/])priority_[^\\/]*$/.test(path)

export function createContext(ports: EnginePorts, state: EngineState): EngineContext {
  const timeouts = new Set<unknown>()
  const intervals = new Set<unknown>()
  const ctx: EngineContext = {
    ports,
    state,
    session: 0,
    current(session) {
      return session === ctx.session && state.isLive
    },
    later(fn, ms) {
      const id: unknown = ports.timers.setTimeout(() => {
        timeouts.delete(id)
        fn()
      }, ms)
      timeouts.add(id)
      return id
    },
    cancel(id) {
      if (timeouts.delete(id)) ports.timers.clearTimeout(id)
    },
    every(fn, ms) {
      const id = ports.timers.setInterval(fn, ms)
      intervals.add(id)
      return id
    },
    cancelEvery(id) {
      if (intervals.delete(id)) ports.timers.clearInterval(id)
    },
    clearTimers() {
      for (const id of timeouts) ports.timers.clearTimeout(id)
      for (const id of intervals) ports.timers.clearInterval(id)
      timeouts.clear()
      intervals.clear()
    },
    sleep(ms, session) {
      return new Promise<boolean>((resolve) => {
        // a stop clears the timer; the flow then never resumes, which is what a stop asks
        ctx.later(() => resolve(session === ctx.session), ms)
      })
    },
    reserved: new Set(),
    replyFilesToRemove: new Set(),
    preload: new Map(),
    fission: new Map(),
    lastMainTime: ports.now(),
    t: (key) => ports.ui.t(key),
    async removeFiles(paths) {
      await Promise.all([...paths].map((p) => ports.files.removeFile(p).catch(() => undefined)))
    },
  }
  return ctx
}

/** The file name of a path (after its last separator). */
export function baseName(path: string): string {
  return path.substring(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
}

export function headOf(queue: QueueItem[]): QueueItem | undefined {
  return queue.length ? queue[0] : undefined
}
