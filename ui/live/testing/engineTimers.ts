// The test's fake clock for engine tests (Vitest fake timers).
import { vi } from 'vitest'

/** Moves the fake clock on by `ms`, running what falls due. */
export const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms)

/** Runs a control while the fake clock moves on by `ms`. */
export async function act<T>(p: Promise<T>, ms = 0): Promise<T> {
  await settle(ms)
  return p
}
