// The page's only door to the core: command calls and application events.
//
// One message per call: {cmd, callback, error, ...args}. The core answers exactly once by
// running window.__tolvany.reply(id, ok, value) in this window.

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void }

interface Bridge {
  next: number
  pending: Map<number, Pending>
  listeners: Map<number, { event: string; handler: (e: AppEvent<unknown>) => void }>
  reply(id: number, ok: boolean, value: unknown): void
  event(event: string, payload: unknown, source: string, id: number): void
}

export interface AppEvent<T> {
  event: string
  payload: T
  /** label of the window that emitted the event ("" for the core) */
  source: string
  id: number
}

export type UnlistenFn = () => void

type Post = (message: Record<string, unknown>) => void

declare global {
  interface Window {
    __tolvany?: Bridge
    webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): unknown }> }
  }
}

let post: Post | null = null

function bridge(): Bridge {
  if (!window.__tolvany) {
    const b: Bridge = {
      next: 1,
      pending: new Map(),
      listeners: new Map(),
      reply(id, ok, value) {
        const p = b.pending.get(id)
        if (!p) return
        b.pending.delete(id)
        if (ok) p.resolve(value)
        else p.reject(value)
      },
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

function defaultPost(): Post {
  const h = window.webkit?.messageHandlers?.tolvany
  if (!h) throw 'the core is not reachable from this page'
  return (m) => {
    h.postMessage(JSON.stringify(m))
  }
}

/** Replaces the transport (tests). */
export function setTransport(p: Post | null): void {
  post = p
}

function send(message: Record<string, unknown>): void {
  ;(post ?? defaultPost())(message)
}

/**
 * Calls a core command (or a window-host service when `cmd` begins with "host:").
 * Resolves with the reply value; rejects with the error text itself (a string).
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge()
  return new Promise<T>((resolve, reject) => {
    const id = b.next++
    b.pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
    try {
      send({ ...args, cmd, callback: id, error: id })
    } catch (e) {
      b.pending.delete(id)
      reject(typeof e === 'string' ? e : String(e))
    }
  })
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
