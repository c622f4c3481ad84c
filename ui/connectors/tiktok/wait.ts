// Waiting on the connector's own timers port (so that a test's clock drives it).
import type { Timers } from '../douyin/SocketCli'

export function sleep(timers: Timers, ms: number): Promise<void> {
  return new Promise((resolve) => timers.setTimeout(resolve, ms))
}

/** `p`, or a rejection with `reason` when it has not settled within `ms`. */
export function race<T>(timers: Timers, p: Promise<T>, ms: number, reason: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const limit = timers.setTimeout(() => reject(reason), ms)
    p.then(
      (v) => {
        timers.clearTimeout(limit)
        resolve(v)
      },
      (e) => {
        timers.clearTimeout(limit)
        reject(e)
      },
    )
  })
}
