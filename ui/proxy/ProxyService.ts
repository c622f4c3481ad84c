// The proxy records: the page's only copy lives in local storage under "proxyList" and every
// operation reads it anew, so this class keeps no state of its own. It also wraps the proxy
// commands of the core (test, clean-up, status probes).
import { invoke } from '@/host'

export interface ProxyRecord {
  /** creation time in milliseconds, as decimal text */
  id: string
  name: string
  /** "vmess", "shadowsocks" or the link's scheme; "socks5" when the link could not be parsed */
  protocol: string
  server: string
  port: number
  /** VMess: the user id; Shadowsocks: the method */
  username: string
  password: string
  /** the share link as entered; the only field the core reads */
  url: string
  /** local HTTP port of the core; 0 lets the core choose one */
  localPort: number
  status: 'online' | 'offline' | string
  isActive: boolean
  ip: string
  country: string
}

export type ProxyFields = Omit<ProxyRecord, 'id' | 'status' | 'isActive'> & Partial<Pick<ProxyRecord, 'id' | 'status' | 'isActive'>>

export interface TestProxyResult {
  code: number
  msg: string
  core?: string
  http_port?: number
  pid?: number
  data?: any
}

export interface ParsedProxy {
  protocol: string
  server: string
  port: number | string
  username: string
  password: string
}

export const STORAGE_KEY = 'proxyList'
/** Limit of the core's readiness wait and of its exit-IP query. */
export const TEST_TIMEOUT_SECS = 20
/** The share-link schemes the proxy core reads. */
export const CORE_LINK_SCHEMES = ['socks5', 'http', 'https', 'vmess', 'vless', 'trojan', 'ss', 'shadowsocks']

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/

/** The page's base64 decoder (missing "=" accepted), as UTF-8 text. */
function decodeBase64(text: string): string {
  const binary = atob(text)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder().decode(bytes)
}

const portOf = (u: URL) => parseInt(u.port, 10)

export class ProxyService {
  static getProxies(): ProxyRecord[] {
    const text = localStorage.getItem(STORAGE_KEY)
    return text === null ? [] : (JSON.parse(text) as ProxyRecord[])
  }

  static saveProxies(list: ProxyRecord[]): void {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(list))
  }

  static addProxy(fields: ProxyFields): ProxyRecord {
    const record: ProxyRecord = { ...fields, id: String(Date.now()), status: 'offline', isActive: false }
    const list = ProxyService.getProxies()
    list.push(record)
    ProxyService.saveProxies(list)
    return record
  }

  static updateProxy(id: string, changes: Partial<ProxyRecord>): boolean {
    const list = ProxyService.getProxies()
    const i = list.findIndex((p) => p.id === id)
    if (i < 0) return false
    list[i] = { ...list[i], ...changes }
    ProxyService.saveProxies(list)
    return true
  }

  static deleteProxy(id: string): boolean {
    const list = ProxyService.getProxies()
    const i = list.findIndex((p) => p.id === id)
    if (i < 0) return false
    list.splice(i, 1)
    ProxyService.saveProxies(list)
    return true
  }

  static getProxyById(id: string): ProxyRecord | undefined {
    return ProxyService.getProxies().find((p) => p.id === id)
  }

  /** Tests the record's link in the core; with `kill` false the core keeps forwarding. Rejections pass on. */
  static testProxy(record: Pick<ProxyRecord, 'url' | 'localPort'>, channel = 'ads', kill = true): Promise<TestProxyResult> {
    return invoke<TestProxyResult>('test_proxy', {
      proxy: record.url,
      options: { channel, timeout_secs: TEST_TIMEOUT_SECS, port: record.localPort || 0, kill },
    })
  }

  static async batchTestProxies(records: ProxyRecord[], channel = 'ads'): Promise<Map<string, TestProxyResult>> {
    const out = new Map<string, TestProxyResult>()
    for (const r of records) {
      try {
        out.set(r.id, await ProxyService.testProxy(r, channel, true))
      } catch {
        out.set(r.id, { code: 500, msg: '测试失败', data: null })
      }
    }
    return out
  }

  static async cleanupAllXrayProcesses(): Promise<void> {
    await invoke('cleanup_all_xray_processes').catch(() => {})
  }

  static async cleanupSystemXray(): Promise<void> {
    await invoke('cleanup_system_xray').catch(() => {})
  }

  static setActiveProxy(id: string): void {
    ProxyService.saveProxies(ProxyService.getProxies().map((p) => ({ ...p, isActive: p.id === id })))
  }

  static getActiveProxy(): ProxyRecord | undefined {
    return ProxyService.getProxies().find((p) => p.isActive === true)
  }

  static generateProxyUrl(protocol: string, host: string, port: number | string, user?: string, password?: string): string {
    let url = `${protocol}://${host}:${port}`
    if (user && password) url += `:${user}:${password}`
    return url
  }

  /** The display fields of a share link; null when it cannot be read. The core parses links itself. */
  /** Whether the link's scheme is one the core reads (the text before the first ":", any case). */
  static isCoreLinkKind(link: string): boolean {
    const colon = link.indexOf(':')
    return colon > 0 && CORE_LINK_SCHEMES.includes(link.slice(0, colon).toLowerCase())
  }

  static parseProxyUrl(link: string): ParsedProxy | null {
    try {
      if (link.startsWith('vmess://')) return ProxyService.parseVmessUrl(link)
      if (link.startsWith('ss://')) return ProxyService.parseShadowsocksUrl(link)
      const u = new URL(link)
      const out: ParsedProxy = {
        protocol: u.protocol.replace(/:$/, '').toLowerCase(),
        server: u.hostname,
        port: portOf(u),
        username: '',
        password: '',
      }
      if (u.username) {
        out.username = decodeURIComponent(u.username)
        out.password = decodeURIComponent(u.password)
      }
      return out
    } catch {
      return null
    }
  }

  static parseVmessUrl(link: string): ParsedProxy | null {
    try {
      if (!link.startsWith('vmess://')) return null
      const j = JSON.parse(decodeBase64(link.slice('vmess://'.length)))
      return {
        protocol: 'vmess',
        server: j.add ?? '',
        port: j.port ?? 443,
        username: j.id ?? '',
        password: '',
      }
    } catch {
      return null
    }
  }

  static parseShadowsocksUrl(link: string): ParsedProxy | null {
    try {
      const u = new URL(link)
      const out: ParsedProxy = { protocol: 'shadowsocks', server: u.hostname, port: portOf(u), username: '', password: '' }
      if (u.username && u.password) {
        out.username = decodeURIComponent(u.username)
        out.password = decodeURIComponent(u.password)
        return out
      }
      const rest = link.slice(link.indexOf('ss://') + 'ss://'.length)
      const at = rest.indexOf('@')
      const info = at < 0 ? rest : rest.slice(0, at)
      let pieces: string[] | null = null
      if (ProxyService.isValidBase64(info)) {
        try {
          const p = decodeBase64(info).split(':')
          pieces = [p[0], p[1]]
        } catch {
          pieces = null
        }
      }
      if (!pieces) {
        const p = info.split(':')
        if (p.length >= 2) pieces = [p[0], p[1]]
      }
      if (pieces) {
        out.username = pieces[0] ?? ''
        out.password = pieces[1] ?? ''
      }
      return out
    } catch {
      return null
    }
  }

  static isValidBase64(text: string): boolean {
    if (!BASE64.test(text)) return false
    try {
      atob(text)
      return true
    } catch {
      return false
    }
  }

  static validateProxy(record: Partial<ProxyRecord>): { valid: boolean; errors: string[] } {
    const errors: string[] = []
    if (!record.name || !record.name.trim()) errors.push('代理名称不能为空')
    if (!record.protocol) errors.push('请选择协议类型')
    if (!record.server || !record.server.trim()) errors.push('服务器地址不能为空')
    const port = record.port
    if (!port || port < 1 || port > 65535) errors.push('端口号必须在1-65535之间')
    return { valid: errors.length === 0, errors }
  }

  static async checkProxyActualStatus(port: number): Promise<boolean> {
    try {
      return await invoke<boolean>('check_proxy_status', { port })
    } catch {
      return false
    }
  }

  static async checkMultipleProxyStatus(ports: number[]): Promise<Map<number, boolean>> {
    try {
      return new Map(await invoke<[number, boolean][]>('check_multiple_proxy_status', { ports }))
    } catch {
      return new Map()
    }
  }

  /** Clears the active mark of every active record whose local proxy no longer answers; `status` stays. */
  static async syncProxyActualStatus(): Promise<void> {
    const list = ProxyService.getProxies()
    const ports = list.filter((p) => p.isActive && p.localPort).map((p) => p.localPort)
    if (ports.length === 0) return
    const alive = await ProxyService.checkMultipleProxyStatus(ports)
    // Read again: other actions may have changed the list during the probes.
    const now = ProxyService.getProxies()
    let changed = false
    for (const p of now) {
      if (!p.isActive || !p.localPort || !ports.includes(p.localPort)) continue
      const up = alive.get(p.localPort) ?? false
      if (p.isActive !== up) {
        p.isActive = up
        changed = true
      }
    }
    if (changed) ProxyService.saveProxies(now)
  }
}

/** The exit address and country of a successful test answer: the first present of each chain. */
export function exitInfo(data: any): { ip?: string; country?: string } {
  const first = (...v: unknown[]) => v.find((x) => x !== undefined && x !== null) as string | undefined
  if (data === undefined || data === null) return {}
  return {
    ip: first(data.ip, data.data?.ip, data.data?.clientip),
    country: first(data.country, data.data?.country_name, data.data?.ip_data?.country, data.data?.ip_data?.country_name),
  }
}
