// Stand-ins for the TikTok connector's ports: a scripted browser behind the browser commands
// (free and taken debugging ports, start, kill), the real websocket of Node for the page's own,
// a manual clock, recorded toasts, notices and player attempts. Test-only.
import WebSocket from 'ws'
import { messages } from '@/base/i18n'
import type { ProxyRecord } from '@/proxy/ProxyService'
import type { DevToolsSocket, TiktokPorts } from '../tiktok/TiktokCdpConnection'
import type { ChromePage } from '../tiktok/roomData'
import type { PlayerEvents, StreamKind } from '../player'
import { ManualClock } from './clock'

export const ROOM = 'https://www.tiktok.com/@host/live'
export const LOGO = '/assets/logo.svg'

export function activeProxy(extra: Partial<ProxyRecord> = {}): ProxyRecord {
  return {
    id: '1', name: 'p', protocol: 'vmess', server: 's', port: 1, username: '', password: '', url: 'vmess://x',
    localPort: 10809, status: 'online', isActive: true, ip: '', country: '', ...extra,
  }
}

interface Deferred {
  promise: Promise<void>
  release(): void
}
function deferred(): Deferred {
  let release!: () => void
  const promise = new Promise<void>((r) => (release = r))
  return { promise, release }
}

export function fakeTiktok(tabUrl: () => string) {
  const clock = new ManualClock()
  const calls: { cmd: string; args: Record<string, unknown> }[] = []
  const toasts: { kind: 'success' | 'error' | 'warning'; text: string }[] = []
  const notices: { text: string; closed: boolean }[] = []
  const players: { kind: StreamKind; url: string; events: PlayerEvents; destroyed: boolean }[] = []
  const online: (() => void)[] = []
  const sockets: string[] = []
  const held = new Map<string, Deferred>()
  const browser = {
    /** debugging port the browser listens on, null when none runs */
    port: null as number | null,
    /** port a started browser listens on; null: a start does not bring one up */
    startsOn: 26333 as number | null,
    /** answers of `check_cdp_health` by port, as an error text */
    healthError: {} as Record<number, string>,
    startError: null as string | null,
    processes: [] as string[],
    pages: (): ChromePage[] => [
      { id: 'SW', title: 'sw', type: 'service_worker', url: 'https://www.tiktok.com/sw.js', webSocketDebuggerUrl: null },
      { id: 'TAB1', title: 'Host LIVE', type: 'page', url: ROOM, webSocketDebuggerUrl: tabUrl() },
    ],
  }
  let proxy: ProxyRecord | null = activeProxy()

  const answer = async (cmd: string, args: Record<string, any>): Promise<unknown> => {
    switch (cmd) {
      case 'check_port_status':
        return browser.port === args.port ? `端口${args.port}被占用且可连接` : `端口${args.port}未被占用`
      case 'check_cdp_health':
        if (browser.healthError[args.debuggingPort]) throw browser.healthError[args.debuggingPort]
        if (browser.port !== args.debuggingPort) throw `CDP端口${args.debuggingPort}连接失败`
        return '{"Browser":"Chromium"}'
      case 'get_chrome_pages':
        if (browser.port !== args.debuggingPort) throw '请求Chrome调试接口失败: refused'
        return browser.pages()
      case 'get_chrome_processes':
        return browser.processes
      case 'kill_chrome_processes': {
        const n = browser.processes.length
        browser.processes = []
        browser.port = null
        return `已终止${n}个Chrome相关进程`
      }
      case 'start_chrome_with_proxy':
        if (browser.startError) throw browser.startError
        browser.port = browser.startsOn
        browser.processes = ['chromium --user-data-dir=/profiles/chrome']
        return '浏览器启动成功'
    }
    throw `unexpected command ${cmd}`
  }

  const ports: TiktokPorts = {
    invoke: async <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
      calls.push({ cmd, args })
      const h = held.get(cmd)
      if (h) await h.promise
      return (await answer(cmd, args)) as T
    },
    openSocket: (url) => {
      sockets.push(url)
      const ws = new WebSocket(url, { origin: 'app://localhost' })
      // Node's socket reports a close before the handshake as an error event; the browser's does not
      ws.on('error', () => {})
      return ws as unknown as DevToolsSocket
    },
    activeProxy: () => proxy,
    player: (kind, url, events) => {
      const p = { kind, url, events, destroyed: false }
      players.push(p)
      return { destroy: () => void (p.destroyed = true) }
    },
    toast: {
      success: (text) => toasts.push({ kind: 'success', text }),
      error: (text) => toasts.push({ kind: 'error', text }),
      warning: (text) => toasts.push({ kind: 'warning', text }),
    },
    notice: (text) => {
      const n = { text, closed: false }
      notices.push(n)
      return { close: () => void (n.closed = true) }
    },
    t: (key) => messages['zh-CN'][key] ?? key,
    timers: clock,
    now: clock.now,
    storage: { setItem: () => {} },
    onOnline: (fn) => {
      online.push(fn)
      return () => {
        const i = online.indexOf(fn)
        if (i >= 0) online.splice(i, 1)
      }
    },
    scrollToBottom: () => {},
    logo: LOGO,
  }
  return {
    ports,
    clock,
    calls,
    toasts,
    notices,
    players,
    online,
    sockets,
    browser,
    setProxy(p: ProxyRecord | null) {
      proxy = p
    },
    /** makes `cmd` wait until the returned function is called */
    hold(cmd: string): () => void {
      const d = deferred()
      held.set(cmd, d)
      return () => {
        held.delete(cmd)
        d.release()
      }
    },
    commands: () => calls.map((c) => c.cmd),
    texts: (kind?: 'success' | 'error' | 'warning') => toasts.filter((t) => !kind || t.kind === kind).map((t) => t.text),
  }
}
