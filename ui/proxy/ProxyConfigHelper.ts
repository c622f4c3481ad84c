// The active proxy for the live player: hooks for the HLS and FLV players that carry their media
// requests through the active record's local port (the proxy core's HTTP inbound).
//
// The web view cannot send a request through an HTTP proxy of the page's choosing, and it drops
// `Proxy-*` headers. So the hooks hand each media request to the core's carried-media route
// ("host:media.*" with the local port), which sends it through 127.0.0.1:<localPort> and lets the
// page pull the answer as it arrives: the FLV player gets a loader class that reads the endless
// live stream piece by piece (and a `fetchSetup` that resolves with a `Response` whose body is read
// the same way); the HLS player's `xhrSetup` (playlists and segments, which end) opens the player's
// request object on a blob of the whole answer (with the real address as `responseURL`, so relative
// playlist entries still resolve). The HLS player gets no fetch hook: hls.js sends the `Request` its
// `fetchSetup` returns by itself, so no such hook can carry it, and hls.js's default XHR loader is
// the one that runs. When the carried request cannot be made the hooks go straight to the media
// address.
import { http, media } from '@/host'
import { proxySettings } from './settings'
import { ProxyService, type ProxyRecord } from './ProxyService'
import { carriedFlvLoader } from './carriedFlvLoader'

/** Most a whole carried answer (a playlist or a segment) may hold. */
export const MAX_WHOLE_BYTES = 64 << 20

export interface HlsProxyHooks {
  xhrSetup?: (xhr: XMLHttpRequest, url: string) => Promise<void>
}

export interface FlvProxyHooks {
  fetchSetup?: (url: string, init?: RequestInit) => Promise<Response>
  /** the loader class that mpegts.js uses instead of its own */
  customLoader?: ReturnType<typeof carriedFlvLoader>
}

function headersOf(h: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {}
  if (h) new Headers(h).forEach((v, k) => (out[k.toLowerCase()] = v))
  return out
}

const portOf = (r: ProxyRecord) => r.localPort || r.port

interface Whole {
  url: string
  status: number
  headers: Record<string, string>
  data: Uint8Array
}

/** A whole carried answer (at most MAX_WHOLE_BYTES). */
async function carryWhole(record: ProxyRecord, url: string): Promise<Whole> {
  const head = await media.open(url, { proxyPort: portOf(record) })
  const parts: Uint8Array[] = []
  let size = 0
  try {
    for (;;) {
      const bytes = await media.read(head.id)
      if (bytes === null) break
      size += bytes.length
      if (size > MAX_WHOLE_BYTES) throw `the answer of ${url} is larger than ${MAX_WHOLE_BYTES} bytes`
      if (bytes.length) parts.push(bytes)
    }
  } catch (e) {
    void media.close(head.id).catch(() => {})
    throw e
  }
  const data = new Uint8Array(size)
  let at = 0
  for (const p of parts) {
    data.set(p, at)
    at += p.length
  }
  return { url: head.url, status: head.status, headers: head.headers, data }
}

/** The request goes through the proxy; when it cannot be made, the caller's request goes direct. */
async function fetchThrough(record: ProxyRecord, url: string, init: RequestInit | undefined): Promise<Response> {
  try {
    return await media.fetchCarried(url, { proxyPort: portOf(record), headers: headersOf(init?.headers) })
  } catch {
    return fetch(url, init)
  }
}

function usable(record: ProxyRecord | null | undefined): record is ProxyRecord {
  return !!record && !!record.localPort
}

export class ProxyConfigHelper {
  static getActiveProxyConfig(): ProxyRecord | null {
    const p = ProxyService.getActiveProxy()
    return p && p.isActive ? p : null
  }

  static createHlsProxyConfig(record: ProxyRecord | null | undefined): HlsProxyHooks {
    if (!usable(record)) return {}
    return {
      async xhrSetup(xhr, url) {
        let r: Whole
        try {
          r = await carryWhole(record, url)
        } catch {
          xhr.open('GET', url, true)
          return
        }
        const type = r.headers['content-type'] ?? ''
        const blobUrl = URL.createObjectURL(new Blob([new Uint8Array(r.data)], { type }))
        xhr.addEventListener('loadend', () => URL.revokeObjectURL(blobUrl), { once: true })
        // A blob answers 200 at its own address; the player is shown the carried answer's.
        Object.defineProperty(xhr, 'responseURL', { configurable: true, get: () => r.url })
        Object.defineProperty(xhr, 'status', { configurable: true, get: () => (xhr.readyState >= 2 ? r.status : 0) })
        xhr.open('GET', blobUrl, true)
      },
    }
  }

  static createFlvProxyConfig(record: ProxyRecord | null | undefined): FlvProxyHooks {
    if (!usable(record)) return {}
    return { fetchSetup: (url, init) => fetchThrough(record, url, init), customLoader: carriedFlvLoader(portOf(record)) }
  }

  /** One GET of the IP-echo service, sent directly: true for a status in the 200 range. */
  static async checkProxyAvailability(record: ProxyRecord | null | undefined): Promise<boolean> {
    if (!usable(record)) return false
    try {
      const host = (await proxySettings()).echo_host
      if (!host) return false
      const r = await http.fetch(`http://${host}/ip`, { headers: { 'Proxy-Connection': 'keep-alive' }, responseType: 'text' })
      return r.status >= 200 && r.status < 300
    } catch {
      return false
    }
  }

  static getProxyStatusInfo(record: ProxyRecord | null | undefined): string {
    if (!record) return '未配置代理'
    if (!record.isActive) return '代理未激活'
    if (record.status !== 'online') return '代理状态异常'
    return `代理已激活 (${record.protocol}://127.0.0.1:${record.localPort || record.port})`
  }
}
