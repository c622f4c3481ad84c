// Page side of carried media ("host:media.*"): a long response (a live stream) that the core
// fetches through a proxy core's local port and the page pulls piece by piece, so the page takes
// only what it reads and the core holds a bounded buffer. Only the program's own pages may use it.
import { invoke } from './core'

export interface MediaHead {
  id: number
  status: number
  /** the address that answered, after redirects */
  url: string
  /** header names in lower case */
  headers: Record<string, string>
}

export interface OpenOptions {
  /** the proxy core's local port (an HTTP proxy on 127.0.0.1) */
  proxyPort: number
  headers?: Record<string, string>
}

/** Starts the transfer; resolves once the response's headers have arrived. */
export function open(url: string, options: OpenOptions): Promise<MediaHead> {
  const args: Record<string, unknown> = { url, proxyPort: options.proxyPort }
  if (options.headers && Object.keys(options.headers).length) args.headers = options.headers
  return invoke<MediaHead>('host:media.open', args)
}

/**
 * The bytes that arrived since the last read (an empty array when none came within `wait` ms), or
 * null at the end. Rejects with the transfer's reason when it failed.
 */
export async function read(id: number, max = 4 << 20, wait = 250): Promise<Uint8Array | null> {
  const r = await invoke<Uint8Array | { end: true; status: number }>('host:media.read', { id, max, wait })
  return r instanceof Uint8Array ? r : null
}

export function close(id: number): Promise<void> {
  return invoke<void>('host:media.close', { id })
}

/**
 * The carried response as a fetch `Response` whose body is read from the core only as its reader
 * asks (cancelling the body closes the stream).
 */
export async function fetchCarried(url: string, options: OpenOptions): Promise<Response> {
  const head = await open(url, options)
  let finished = false
  const body = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        try {
          for (;;) {
            const bytes = await read(head.id)
            if (bytes === null) {
              finished = true
              controller.close()
              return
            }
            if (bytes.length) {
              controller.enqueue(bytes)
              return
            }
          }
        } catch (e) {
          finished = true
          controller.error(e)
        }
      },
      cancel() {
        if (!finished) void close(head.id).catch(() => {})
      },
    },
    { highWaterMark: 0 },
  )
  const nullBody = [101, 103, 204, 205, 304].includes(head.status)
  if (nullBody) {
    finished = true
    void close(head.id).catch(() => {})
  }
  const res = new Response(nullBody ? null : body, { status: head.status, headers: head.headers })
  Object.defineProperty(res, 'url', { value: head.url })
  return res
}
