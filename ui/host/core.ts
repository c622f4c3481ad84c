// The page's only door to the core: command calls and application events.
//
// One message per call: {cmd, callback, error, ...args}. The core answers exactly once; the
// answer settles the call's promise: the value, or a rejection with the error text itself.
import { errorText } from './errors'

export interface AppEvent<T> {
  event: string
  payload: T
  /** label of the window that emitted the event ("" for the core) */
  source: string
  id: number
}

export type UnlistenFn = () => void

type Answer = { ok: boolean; v: unknown }
/** Posts one call message and resolves with the core's answer. */
export type Transport = (message: Record<string, unknown>) => Promise<Answer>

interface Bridge {
  next: number
  listeners: Map<number, { event: string; handler: (e: AppEvent<unknown>) => void }>
  event(event: string, payload: unknown, source: string, id: number): void
}

declare global {
  interface Window {
    __tolvany?: Bridge
    webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): Promise<unknown> }> }
  }
}

let transport: Transport | null = null

function bridge(): Bridge {
  if (!window.__tolvany) {
    const b: Bridge = {
      // Call ids start at a random point so that a reply meant for an earlier load is never mistaken.
      next: Math.floor(Math.random() * 0x3fffffff),
      listeners: new Map(),
      event(event, payload, source, id) {
        for (const l of [...b.listeners.values()]) {
          if (l.event === event) l.handler({ event, payload, source, id })
        }
      },
    }
    window.__tolvany = b
  }
  return window.__tolvany
}

function webkitTransport(): Transport {
  const h = window.webkit?.messageHandlers?.tolvany
  if (!h) throw 'the core is not reachable from this page'
  // The core answers with the JSON text of {ok, v}.
  return async (m) => JSON.parse((await h.postMessage(JSON.stringify(m))) as string) as Answer
}

/** Replaces the transport (tests). */
export function setTransport(t: Transport | null): void {
  transport = t
}

/**
 * Calls a core command (or a window-host service when `cmd` begins with "host:").
 * Resolves with the reply value; rejects with the error text itself (a string).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge()
  const id = b.next++
  let answer: Answer
  try {
    answer = await (transport ?? webkitTransport())({ ...args, cmd, callback: id, error: id })
  } catch (e) {
    throw errorText(e, String(e))
  }
  if (!answer || typeof answer !== 'object') throw 'invalid reply from the core'
  if (answer.ok) return answer.v as T
  throw answer.v
}

/** Listens to an application event; `target` limits it to events sent to this window. */
export async function listen<T = unknown>(event: string, handler: (e: AppEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge()
  const id = b.next++
  b.listeners.set(id, { event, handler: handler as (e: AppEvent<unknown>) => void })
  await invoke('host:event.listen', { event })
  return () => {
    b.listeners.delete(id)
    const still = [...b.listeners.values()].some((l) => l.event === event)
    if (!still) void invoke('host:event.unlisten', { event }).catch(() => {})
  }
}

export async function once<T = unknown>(event: string, handler: (e: AppEvent<T>) => void): Promise<UnlistenFn> {
  let un: UnlistenFn | null = null
  un = await listen<T>(event, (e) => {
    un?.()
    handler(e)
  })
  return un
}

/** Emits an application event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>('host:event.emit', { event, payload: payload ?? null })
}

/** Emits an application event to one window. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke<void>('host:event.emit', { event, payload: payload ?? null, target })
}

/** Label of this window. */
export function currentWindowLabel(): Promise<string> {
  return invoke<string>('host:window.label')
}

/** The page's part of the settings, read once from the core. */
let settingsCache: Promise<Record<string, any>> | null = null
export function pageSettings(): Promise<Record<string, any>> {
  settingsCache ??= invoke<Record<string, any>>('host:settings.page')
  return settingsCache
}
/** For tests. */
export function setPageSettingsForTest(s: Record<string, any> | null): void {
  settingsCache = s ? Promise.resolve(s) : null
}
