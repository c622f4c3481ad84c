// A manual clock for the connectors' `timers` and `now` ports: time moves only when the test
// says so, while the event loop (and any real socket) stays real. Test-only.
import type { Timers } from '../douyin/SocketCli'

interface Entry {
  id: number
  at: number
  fn: () => void
  every: number | null
}

export class ManualClock implements Timers {
  time: number
  private entries = new Map<number, Entry>()
  private nextId = 1

  constructor(start = 1_700_000_000_000) {
    this.time = start
  }

  now = (): number => this.time

  setTimeout = (fn: () => void, ms: number): unknown => this.add(fn, ms, null)
  setInterval = (fn: () => void, ms: number): unknown => this.add(fn, ms, ms)
  clearTimeout = (id: unknown): void => void this.entries.delete(id as number)
  clearInterval = (id: unknown): void => void this.entries.delete(id as number)

  /** timers still waiting */
  get pending(): number {
    return this.entries.size
  }

  /** Moves time on by `ms`, running due timers in order, with a turn of the event loop after each. */
  async advance(ms: number): Promise<void> {
    const end = this.time + ms
    for (;;) {
      await turn()
      let next: Entry | null = null
      for (const e of this.entries.values()) if (e.at <= end && (!next || e.at < next.at || (e.at === next.at && e.id < next.id))) next = e
      if (!next) break
      this.time = Math.max(this.time, next.at)
      if (next.every === null) this.entries.delete(next.id)
      else next.at += Math.max(1, next.every)
      next.fn()
    }
    this.time = end
    await turn()
  }

  private add(fn: () => void, ms: number, every: number | null): number {
    const id = this.nextId++
    this.entries.set(id, { id, at: this.time + Math.max(0, ms || 0), fn, every })
    return id
  }
}

/** One turn of the real event loop: pending promise jobs and ready I/O run. */
export const turn = () => new Promise<void>((resolve) => setImmediate(resolve))

/** Waits (real time) until `pred` holds; fails after `ms`. */
export async function until(pred: () => boolean, ms = 15000, what = 'condition'): Promise<void> {
  const t0 = Date.now()
  while (!pred()) {
    if (Date.now() - t0 > ms) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 5))
  }
}
