// The page's only door to the core: command calls, application events and channels.
//
// One message per call: {cmd, callback, error, ...args}, sent as a POST over the program's page
// scheme with the window's key. The core answers exactly once; the answer settles the call's
// promise: the value, or a rejection with the error text itself. Byte lists travel as raw octets
// both ways: a Uint8Array (or ArrayBuffer) argument goes as octets, and a byte-list reply arrives
// as a Uint8Array. Events and channel messages are fetched by the window host's script and handed
// to `window.__tolvany`.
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

/** A message of a channel: text, or bytes. */
export type ChannelMessage = string | Uint8Array

interface Bridge {
  next: number
  listeners: Map<number, { event: string; handler: (e: AppEvent<unknown>) => void }>
  channels: Map<number, (m: ChannelMessage) => void>
  event(event: string, payload: unknown, source: string, id: number): void
  channel(id: number, message: ChannelMessage): void
}

declare global {
  interface Window {
    __tolvany?: Bridge
    /** The window's key, given by the window host to the top frame of the program's own pages
     * (and a key of its own to the top frame of a granted outside page). */
    __TOLVANY_KEY__?: string
  }
}

const CALL_PATH = '/__tolvany/call'

let transport: Transport | null = null

function bridge(): Bridge {
  if (!window.__tolvany) {
    const b: Bridge = {
      // Call ids start at a random point so that a reply meant for an earlier load is never mistaken.
      next: Math.floor(Math.random() * 0x3fffffff),
      listeners: new Map(),
      channels: new Map(),
      event(event, payload, source, id) {
        for (const l of [...b.listeners.values()]) {
          if (l.event === event) l.handler({ event, payload, source, id })
        }
      },
      channel(id, message) {
        b.channels.get(id)?.(message)
      },
    }
    window.__tolvany = b
  }
  return window.__tolvany
}

/** Any list of bytes as a Uint8Array (a byte-list reply is one already, except where the core
 * cannot send octets and answers a JSON array). */
export function asBytes(v: Uint8Array | ArrayLike<number>): Uint8Array {
  return v instanceof Uint8Array ? v : Uint8Array.from(v)
}

function octetsOf(v: unknown): Uint8Array | null {
  if (v instanceof Uint8Array) return v
  if (v instanceof ArrayBuffer) return new Uint8Array(v)
  return null
}

/** The message as the request body: the JSON envelope, then the octets of byte-list arguments. */
export function encodeCall(m: Record<string, unknown>): { body: Uint8Array<ArrayBuffer>; headers: Record<string, string> } {
  const plain: Record<string, unknown> = {}
  const parts: Uint8Array[] = []
  const names: string[] = []
  for (const [k, v] of Object.entries(m)) {
    const bytes = octetsOf(v)
    if (bytes) {
      parts.push(bytes)
      names.push(`${encodeURIComponent(k)}:${bytes.length}`)
      plain[k] = []
    } else {
      plain[k] = v
    }
  }
  const json = new TextEncoder().encode(JSON.stringify(plain))
  if (!parts.length) return { body: json, headers: {} }
  const body = new Uint8Array(json.length + parts.reduce((n, p) => n + p.length, 0))
  body.set(json, 0)
  let at = json.length
  for (const p of parts) {
    body.set(p, at)
    at += p.length
  }
  return { body, headers: { 'X-Tolvany-Octets': names.join(','), 'X-Tolvany-Json': String(json.length) } }
}

/** The core's answer from the response: a value (JSON), a byte list, or the error text. */
export async function decodeAnswer(r: Response): Promise<Answer> {
  const type = r.headers.get('content-type') ?? ''
  if (type.startsWith('application/octet-stream')) return { ok: true, v: new Uint8Array(await r.arrayBuffer()) }
  const text = await r.text()
  if (type.startsWith('text/plain')) return { ok: false, v: text }
  return { ok: true, v: JSON.parse(text) }
}

/** The content type of a call: the core runs nothing else (a form's types never). */
export const CALL_TYPE = 'application/x-tolvany-call'

// The program's own pages call their own origin; a granted outside page calls the page scheme.
function callUrl(): string {
  return location.protocol === 'app:' ? CALL_PATH : `app://localhost${CALL_PATH}`
}

function schemeTransport(key: string): Transport {
  return async (m) => {
    const { body, headers } = encodeCall(m)
    const r = await fetch(callUrl(), {
      method: 'POST',
      headers: { ...headers, 'Content-Type': CALL_TYPE, 'X-Tolvany-Key': key },
      body,
    })
    return decodeAnswer(r)
  }
}

function defaultTransport(): Transport {
  const key = window.__TOLVANY_KEY__
  if (!key) throw 'the core is not reachable from this page'
  return schemeTransport(key)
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
    answer = await (transport ?? defaultTransport())({ ...args, cmd, callback: id, error: id })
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

/**
 * A channel from the core to this page: hand `id` to the command that sends on it (e.g. as its
 * `onMessage` argument). Messages arrive in order, text as strings and bytes as Uint8Arrays.
 */
export interface Channel {
  id: number
  close(): void
}

export function channel(onMessage: (m: ChannelMessage) => void): Channel {
  const b = bridge()
  const id = b.next++
  b.channels.set(id, onMessage)
  return { id, close: () => void b.channels.delete(id) }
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
