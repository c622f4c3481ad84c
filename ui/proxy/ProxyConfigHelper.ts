// The active proxy for the live player: hooks for the HLS and FLV players that carry their media
// requests through the active record's local port (the proxy core's HTTP inbound).
//
// The web view cannot send a request through an HTTP proxy of the page's choosing, and it drops
// `Proxy-*` headers. So the hooks hand each media request to the core's HTTP page service
// ("host:http.fetch" with `proxyPort`), which sends it through 127.0.0.1:<localPort>, and give the
// player the answer as if it had fetched it itself: `fetchSetup` resolves with a `Response`, and
// `xhrSetup` opens the player's request object on a blob of the answer (with the real address as
// `responseURL`, so relative playlist entries still resolve). When the carried request fails the
// hooks go straight to the media address.
import { http } from '@/host'
import { proxySettings } from './settings'
import { ProxyService, type ProxyRecord } from './ProxyService'

/** Limit of one carried media request, in seconds. */
export const MEDIA_TIMEOUT_SECS = 30

export interface HlsProxyHooks {
  xhrSetup?: (xhr: XMLHttpRequest, url: string) => Promise<void>
  fetchSetup?: (url: string, init?: RequestInit) => Promise<Response>
}

export interface FlvProxyHooks {
  fetchSetup?: (url: string, init?: RequestInit) => Promise<Response>
}

type Carried = http.Response<Uint8Array>

function headersOf(h: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {}
  if (h) new Headers(h).forEach((v, k) => (out[k.toLowerCase()] = v))
  return out
}

const portOf = (r: ProxyRecord) => r.localPort || r.port

function carry(record: ProxyRecord, url: string, method: string, headers: Record<string, string>): Promise<Carried> {
  return http.fetch<Uint8Array>(url, { method, headers, responseType: 'binary', proxyPort: portOf(record), timeout: MEDIA_TIMEOUT_SECS })
}

const NULL_BODY = new Set([101, 103, 204, 205, 304])

function toResponse(r: Carried): Response {
  const body = NULL_BODY.has(r.status) ? null : new Uint8Array(r.data)
  const res = new Response(body, { status: r.status, headers: r.headers })
  Object.defineProperty(res, 'url', { value: r.url })
  return res
}

/** Method and headers go through the proxy; when that fails, the caller's whole request goes direct. */
async function fetchThrough(record: ProxyRecord, url: string, init: RequestInit | undefined): Promise<Response> {
  try {
    return toResponse(await carry(record, url, (init?.method ?? 'GET').toUpperCase(), headersOf(init?.headers)))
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
        let r: Carried
        try {
          r = await carry(record, url, 'GET', {})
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
      fetchSetup: (url, init) => fetchThrough(record, url, init),
    }
  }

  static createFlvProxyConfig(record: ProxyRecord | null | undefined): FlvProxyHooks {
    if (!usable(record)) return {}
    return { fetchSetup: (url, init) => fetchThrough(record, url, init) }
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
