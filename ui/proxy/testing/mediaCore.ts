// A stand-in for the core's carried-media route ("host:media.*") in page tests: each source is a
// list of pieces the reads hand out in order, then the end (or a failure, or nothing ever).
export interface FakeSource {
  status?: number
  url?: string
  headers?: Record<string, string>
  pieces?: (string | Uint8Array)[]
  /** after the pieces: 'end' (default), 'endless' (reads answer empty), or a failure text */
  then?: 'end' | 'endless' | { fail: string }
}

export interface FakeMediaCore {
  handlers: Record<string, (a: any) => unknown>
  opened: { url: string; proxyPort: number; headers?: Record<string, string> }[]
  closed: number[]
  /** reads answered per stream id */
  reads: Map<number, number>
  /** most reads that were waiting at once */
  peakWaiting: number
}

export function fakeMediaCore(sources: Record<string, FakeSource>, refuse: (url: string) => string | null = () => null): FakeMediaCore {
  const streams = new Map<number, { src: FakeSource; at: number }>()
  let next = 1
  let waiting = 0
  const core: FakeMediaCore = {
    opened: [],
    closed: [],
    reads: new Map(),
    peakWaiting: 0,
    handlers: {
      'host:media.open': (a) => {
        const why = refuse(a.url)
        if (why) throw why
        const src = sources[a.url]
        if (!src) throw `the media stream failed: no source ${a.url}`
        core.opened.push({ url: a.url, proxyPort: a.proxyPort, ...(a.headers ? { headers: a.headers } : {}) })
        const id = next++
        streams.set(id, { src, at: 0 })
        return { id, status: src.status ?? 200, url: src.url ?? a.url, headers: src.headers ?? {} }
      },
      'host:media.read': async (a) => {
        const s = streams.get(a.id)
        if (!s) throw `no media stream ${a.id}`
        waiting++
        core.peakWaiting = Math.max(core.peakWaiting, waiting)
        await Promise.resolve()
        waiting--
        core.reads.set(a.id, (core.reads.get(a.id) ?? 0) + 1)
        const pieces = s.src.pieces ?? []
        if (s.at < pieces.length) {
          const p = pieces[s.at++]
          return typeof p === 'string' ? new TextEncoder().encode(p) : p
        }
        const then = s.src.then ?? 'end'
        if (then === 'endless') {
          // the core's bounded wait for bytes that do not come
          await new Promise((r) => setTimeout(r, 5))
          return new Uint8Array(0)
        }
        streams.delete(a.id)
        if (then === 'end') return { end: true, status: s.src.status ?? 200 }
        throw then.fail
      },
      'host:media.close': (a) => {
        core.closed.push(a.id)
        streams.delete(a.id)
        return null
      },
    },
  }
  return core
}
