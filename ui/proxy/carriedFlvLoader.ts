// The FLV player's loader while a proxy is active: mpegts.js takes a loader class in its
// `customLoader` option and calls it as it calls its own fetch loader (open, abort, destroy, the
// callbacks). This one pulls the stream from the core's carried-media route, one read at a time,
// so the player gets the bytes as they arrive and the core's buffer holds the sender back while the
// player does not read. When the carried stream cannot be opened the media address is fetched
// directly.
import { media } from '@/host'

// mpegts.js's loader states and error kinds (its io/loader.js).
const Status = { idle: 0, connecting: 1, buffering: 2, error: 3, complete: 4 } as const
const Errors = { exception: 'Exception', badStatus: 'HttpStatusCodeInvalid', earlyEof: 'UnrecoverableEarlyEof' } as const

interface DataSource {
  url: string
}
interface Range {
  from: number
  to: number
}
type Fn = ((...args: any[]) => void) | null

export interface CarriedLoaderPorts {
  media: Pick<typeof media, 'open' | 'read' | 'close'>
  fetch: typeof fetch
}

/** A loader class for mpegts.js that carries its request through `proxyPort`. */
export function carriedFlvLoader(proxyPort: number, ports: CarriedLoaderPorts = { media, fetch: (...a) => fetch(...a) }) {
  return class CarriedFlvLoader {
    readonly type = 'carried-flv-loader'
    readonly needStashBuffer = true
    status: number = Status.idle
    onContentLengthKnown: Fn = null
    onURLRedirect: Fn = null
    onDataArrival: Fn = null
    onError: Fn = null
    onComplete: Fn = null
    private id: number | null = null
    private aborted = false
    private direct: ReadableStreamDefaultReader<Uint8Array> | null = null
    private received = 0

    constructor(_seekHandler: unknown, private readonly config: { headers?: Record<string, string> } = {}) {}

    isWorking(): boolean {
      return this.status === Status.connecting || this.status === Status.buffering
    }

    open(source: DataSource, range: Range = { from: 0, to: -1 }): void {
      this.status = Status.connecting
      void this.run(source.url, range.from ?? 0)
    }

    abort(): void {
      this.aborted = true
      if (this.id !== null) void ports.media.close(this.id).catch(() => {})
      this.id = null
      void this.direct?.cancel().catch(() => {})
      this.direct = null
      this.status = Status.complete
    }

    destroy(): void {
      if (this.isWorking()) this.abort()
      this.status = Status.idle
      this.onContentLengthKnown = this.onURLRedirect = this.onDataArrival = this.onError = this.onComplete = null
    }

    private fail(kind: string, code: number, msg: string) {
      if (this.aborted) return
      this.status = Status.error
      this.onError?.(kind, { code, msg })
    }

    private deliver(bytes: Uint8Array, from: number) {
      // A read's bytes are a buffer of their own: handed over as they are, else copied out.
      const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength && bytes.buffer instanceof ArrayBuffer
      const chunk = whole ? (bytes.buffer as ArrayBuffer) : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
      const at = from + this.received
      this.received += bytes.byteLength
      this.onDataArrival?.(chunk, at, this.received)
    }

    private finish(from: number) {
      if (this.aborted) return
      this.status = Status.complete
      this.onComplete?.(from, from + this.received - 1)
    }

    private async run(url: string, from: number) {
      let head: media.MediaHead
      try {
        head = await ports.media.open(url, { proxyPort, headers: this.config.headers })
      } catch {
        return this.runDirect(url, from)
      }
      if (this.aborted) return void ports.media.close(head.id).catch(() => {})
      this.id = head.id
      if (head.status < 200 || head.status > 299) {
        void ports.media.close(head.id).catch(() => {})
        this.id = null
        return this.fail(Errors.badStatus, head.status, `HTTP ${head.status}`)
      }
      if (head.url !== url) this.onURLRedirect?.(head.url)
      const length = Number(head.headers['content-length'])
      if (length > 0) this.onContentLengthKnown?.(length)
      this.status = Status.buffering
      try {
        for (;;) {
          const bytes = await ports.media.read(head.id)
          if (this.aborted) return
          if (bytes === null) break
          if (bytes.length) this.deliver(bytes, from)
        }
      } catch (e) {
        this.id = null
        return this.fail(Errors.earlyEof, -1, String(e))
      }
      this.id = null
      this.finish(from)
    }

    private async runDirect(url: string, from: number) {
      if (this.aborted) return
      try {
        const res = await ports.fetch(url, { headers: this.config.headers })
        if (this.aborted) return void res.body?.cancel().catch(() => {})
        if (!res.ok) return this.fail(Errors.badStatus, res.status, res.statusText)
        const reader = res.body!.getReader()
        this.direct = reader
        this.status = Status.buffering
        for (;;) {
          const { done, value } = await reader.read()
          if (this.aborted) return
          if (done) break
          if (value?.length) this.deliver(value, from)
        }
        this.direct = null
        this.finish(from)
      } catch (e) {
        this.fail(Errors.exception, -1, String(e))
      }
    }
  }
}
