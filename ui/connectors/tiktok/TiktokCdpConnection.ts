// The TikTok connector: finds (or starts) a browser behind the active proxy, attaches to the
// room's tab over the DevTools protocol on the page's own websocket, decodes the push frames
// that the site's page receives, reads the room's record from the page and plays its stream.
// Every collaborator is a port; a generation counter, raised by `cleanup`, voids whatever an
// attempt still has in flight after each await.
import { pushMessage, type Box, type LiveInfo, type LiveMessage } from '../messageItems'
import type { PlayerHandle, PlayerPort } from '../player'
import { streamKind } from '../player'
import type { DouyinPorts } from '../douyin/LiveRoomConnection'
import type { ProxyRecord } from '@/proxy/ProxyService'
import { TkLiveDecoder, type TkItem } from './TkLiveDecoder'
import { chooseTarget, eventOf, roomFields, sigiState, type ChromePage } from './roomData'

/** The page's websocket as the connector uses it (the browser's `WebSocket`). */
export interface DevToolsSocket {
  readonly readyState: number
  send(text: string): void
  close(): void
  onopen: ((ev: any) => void) | null
  onmessage: ((ev: any) => void) | null
  onerror: ((ev: any) => void) | null
  onclose: ((ev: any) => void) | null
}

const OPEN = 1
const CONNECTING = 0

/** The ports both connectors share are those of the Douyin one. */
export interface TiktokPorts
  extends Pick<DouyinPorts, 'invoke' | 't' | 'timers' | 'now' | 'storage' | 'onOnline' | 'scrollToBottom'> {
  /** Opens the page's own websocket to a DevTools address. */
  openSocket(url: string): DevToolsSocket
  /** `ProxyService.getActiveProxy()` */
  activeProxy(): ProxyRecord | null | undefined
  /** the live player, its media requests carried through the active proxy */
  player: PlayerPort
  toast: { success(text: string): void; error(text: string): void; warning(text: string): void }
  /** a persistent notice (no close button, no time-out) */
  notice(text: string): { close(): void }
  /** the page's logo image, the room's picture */
  logo: string
}

export interface ProbeResult {
  pages: ChromePage[]
  port: number
}

export const DEBUG_PORTS = [26333, 26337, 26338]
const CONNECT_LIMIT_MS = 30000
const PAGE_DATA_SCRIPT = '({ rawHtml: document.documentElement.outerHTML })'

interface Pending {
  promise: Promise<void>
  resolve(): void
  reject(reason: string): void
}

interface SocketRecord {
  requestId: string
  /** DevTools time of the handshake, in seconds; null until known */
  timestamp: number | null
  /** milliseconds, once closed */
  duration: number
  closed: boolean
}

export class TiktokCdpConnection {
  ws: DevToolsSocket | null = null
  videoPlayer: PlayerHandle | null = null
  lastInputUrl = ''
  manualDisconnect = false
  readonly MAX_MESSAGES = 100
  proxyCheckCallback: ((ok: boolean) => void) | null = null
  connectingMessage: { close(): void } | null = null
  firstInfoResolved = false
  isProbing = false
  probedResult: ProbeResult | null = null
  isExtracting = false
  reconnectAttempts = 0
  readonly maxReconnectAttempts = 5
  readonly reconnectDelay = 6000
  isReconnecting = false
  /** the fifth reconnection failed; the window's "online" event may start anew */
  gaveUp = false
  readonly heartbeatIntervalMs = 30000
  readonly heartbeatTimeoutMs = 10000
  lastHeartbeatTime = 0
  lastMessageTime = 0
  messageCount = 0
  readonly messageTimeoutMs = 60000
  lastWebSocketFrameTime = 0
  readonly webSocketFrameTimeoutMs = 120000
  webSocketConnections: SocketRecord[] = []
  readonly maxConnectionHistory = 10
  readonly cdpStateResetIntervalMs = 300000
  lastCdpResetTime = 0

  private heartbeatInterval: unknown = null
  private heartbeatTimeout: unknown = null
  private messageMonitorInterval: unknown = null
  private webSocketFrameRetryInterval: unknown = null
  private connectionStabilityCheckInterval: unknown = null
  private cdpStateResetInterval: unknown = null
  private reconnectTimer: unknown = null
  private connectLimit: unknown = null
  private socketLimit: unknown = null
  /** one-shot delays of the attachment (page data, frame tracking) */
  private delays = new Set<unknown>()
  private pending: Pending | null = null
  private generation = 0
  private unlistenOnline: (() => void) | null = null
  private readonly decoder = new TkLiveDecoder()
  /** per attachment: request id → address, and whether a stream was started */
  private requests = new Map<string, string>()
  private streamStarted = false

  constructor(
    readonly liveInfo: Box<LiveInfo>,
    readonly messageList: Box<LiveMessage[]>,
    readonly checkList: Box<string[]>,
    private readonly ports: TiktokPorts,
  ) {}

  setProxyCheckCallback(callback: (ok: boolean) => void): void {
    this.proxyCheckCallback = callback
  }

  /**
   * One attempt at the room. Ends without a result when it stops early (no usable proxy, no
   * browser, no debugging port); once attached, yields a promise that resolves with the first
   * room data of any attempt of this connection and rejects when the attempt fails, its time limit
   * expires first, or the connector gives up reconnecting.
   */
  startListen(address: string): Promise<void> {
    return this.attempt(address, false)
  }

  /** An attempt; one started by the reconnection rule keeps its count and the caller's promise. */
  private async attempt(address: string, byReconnect: boolean): Promise<void> {
    const url = (address ?? '').trim()
    this.lastInputUrl = url
    if (!url) return
    try {
      this.ports.storage.setItem('url', encodeURIComponent(url))
    } catch {
      // storage full or unavailable: the address is still used
    }
    const attempts = byReconnect ? this.reconnectAttempts : 0
    const carried = byReconnect ? this.pending : null
    if (carried) this.pending = null
    this.cleanup()
    this.manualDisconnect = false
    this.reconnectAttempts = attempts
    const generation = this.generation
    const alive = () => generation === this.generation
    const { t, toast } = this.ports

    this.connectingMessage = this.ports.notice(t('tiktok.connecting'))
    const pending = carried ?? newPending()
    this.pending = pending
    let attached = false
    this.connectLimit = this.ports.timers.setTimeout(() => {
      this.connectLimit = null
      this.closeConnectingMessage()
      toast.error(t('tiktok.connectTimeout'))
      this.settle(pending, t('tiktok.overallTimeout'))
      if (attached) return
      // the host was told it timed out: nothing of this attempt attaches after that
      this.generation++
      if (byReconnect) this.handleReconnect()
    }, CONNECT_LIMIT_MS)
    const stopEarly = () => {
      this.cancelConnectLimit()
      this.closeConnectingMessage()
      if (byReconnect) return this.handleReconnect()
      if (this.pending === pending) this.pending = null
      pending.resolve()
    }

    try {
      if (!this.checkProxyStatus()) {
        stopEarly()
        if (this.proxyCheckCallback) this.proxyCheckCallback(false)
        else toast.warning(t('tiktok.proxyRequired'))
        return
      }
      let probe = await this.probeDebugPages(generation)
      if (!alive()) return
      if (!probe) {
        if (!(await this.autoOpenBrowser(url, generation))) {
          if (!alive()) return
          stopEarly()
          toast.error(t('tiktok.browserOpenFailed'))
          return
        }
        probe = await this.probeDebugPages(generation)
        if (!alive()) return
        if (!probe) {
          try {
            await this.ports.invoke('kill_chrome_processes', {})
            if (!alive()) return
            await this.sleep(3000)
            if (!alive()) return
            if (await this.autoOpenBrowser(url, generation)) {
              if (!alive()) return
              probe = await this.probeDebugPages(generation)
            }
          } catch {
            // the retry's own failures end in the text below
          }
          if (!alive()) return
        }
        if (!probe) {
          stopEarly()
          toast.error(t('tiktok.cdpUnreachable'))
          return
        }
      }
      attached = true
      if (!this.attachCdpToPage(url, probe, byReconnect)) {
        stopEarly()
        return
      }
      this.closeConnectingMessage()
    } catch (e) {
      if (!alive()) return
      this.cancelConnectLimit()
      this.closeConnectingMessage()
      const reason = String(e)
      toast.error(t('tiktok.connectError').replace('{error}', () => reason))
      if (byReconnect) this.handleReconnect()
      else this.settle(pending, reason)
    }
    return pending.promise
  }

  checkProxyStatus(): boolean {
    const p = this.ports.activeProxy()
    return !!p && p.isActive === true && p.status === 'online'
  }

  /** The three probe passes over the debugging ports; a running probe is shared, a result cached. */
  async probeDebugPages(generation = this.generation): Promise<ProbeResult | null> {
    const alive = () => generation === this.generation
    if (this.isProbing) {
      while (this.isProbing) {
        await this.sleep(100)
        if (!alive()) return null
      }
      return this.probedResult
    }
    if (this.probedResult) return this.probedResult
    this.isProbing = true
    const { invoke } = this.ports
    try {
      for (let pass = 0; pass < 3; pass++) {
        if (pass > 0) {
          await this.sleep(1000)
          if (!alive()) return null
        }
        for (const port of DEBUG_PORTS) {
          try {
            const status = await invoke<string>('check_port_status', { port }).catch(() => '')
            if (!alive()) return null
            if (String(status).includes('未被占用')) continue
            try {
              await invoke<string>('check_cdp_health', { debuggingPort: port })
            } catch (e) {
              if (!alive()) return null
              if (String(e).includes('502')) this.ports.toast.error(this.ports.t('tiktok.proxyConflict'))
              continue
            }
            if (!alive()) return null
            const pages = await this.race(invoke<ChromePage[]>('get_chrome_pages', { debuggingPort: port }), 5000, '请求超时')
            if (!alive()) return null
            if (Array.isArray(pages) && pages.length > 0) {
              this.probedResult = { pages, port }
              return this.probedResult
            }
          } catch {
            if (!alive()) return null
          }
        }
      }
      return null
    } finally {
      if (alive()) this.isProbing = false
    }
  }

  /** Starts a browser behind the active proxy on the room; false when that failed. */
  async autoOpenBrowser(address: string, generation = this.generation): Promise<boolean> {
    const alive = () => generation === this.generation
    const { invoke, t, toast } = this.ports
    const proxy = this.ports.activeProxy()
    if (!proxy || !proxy.localPort) {
      toast.error(t('tiktok.noActiveProxy'))
      return false
    }
    try {
      const running = await invoke<string[]>('get_chrome_processes', {})
      if (!alive()) return false
      if (Array.isArray(running) && running.length > 0) {
        await invoke('kill_chrome_processes', {})
        if (!alive()) return false
        await this.sleep(2000)
      }
    } catch {
      // a failed look-up or kill does not stop the start
    }
    if (!alive()) return false
    try {
      await this.race(
        invoke<string>('start_chrome_with_proxy', { proxyPort: proxy.localPort, url: address }),
        15000,
        t('tiktok.browserStartTimeout'),
      )
      if (!alive()) return false
      this.closeConnectingMessage()
      toast.success(t('tiktok.browserStarted'))
      await this.sleep(8000)
      return alive()
    } catch (e) {
      if (!alive()) return false
      this.closeConnectingMessage()
      const reason = String(e)
      toast.error(t('tiktok.browserStartFailed').replace('{error}', () => reason))
      return false
    }
  }

  /** Opens the DevTools websocket of the room's tab and wires its events; false without a tab. */
  attachCdpToPage(address: string, probe: ProbeResult, keepCounters = false): boolean {
    const { t, toast, timers } = this.ports
    const target = chooseTarget(probe.pages, address)
    if (!target?.webSocketDebuggerUrl) {
      toast.error(t('tiktok.noPage'))
      return false
    }
    const card = { title: target.title || '', avatar: this.ports.logo }
    this.liveInfo.value = (keepCounters ? { ...this.liveInfo.value, ...card } : card) as LiveInfo
    this.requests = new Map()
    this.streamStarted = false

    const ws = this.ports.openSocket(target.webSocketDebuggerUrl)
    this.ws = ws
    this.socketLimit = timers.setTimeout(() => {
      this.socketLimit = null
      if (this.ws !== ws || ws.readyState !== CONNECTING) return
      toast.error(t('tiktok.wsTimeout'))
      try {
        ws.close()
      } catch {
        // the close event, or the reconnection rule below, follows
      }
      this.onSocketEnd(ws, true)
    }, 5000)
    ws.onopen = () => {
      if (this.ws !== ws) return
      this.clearTimer('socketLimit')
      this.isReconnecting = false
      this.reconnectAttempts = 0
      const now = this.ports.now()
      this.lastMessageTime = now
      this.lastWebSocketFrameTime = now
      this.startHeartbeat()
      this.startMessageMonitor()
      this.startWebSocketFrameRetry()
      this.startConnectionStabilityMonitor()
      this.startCdpStateReset()
      this.send(1, 'Network.enable', { maxTotalBufferSize: 10000000, maxResourceBufferSize: 5000000 })
      this.send(2, 'Page.enable')
      this.send(3, 'Runtime.enable')
      this.send(4, 'Network.setWebSocketFrameTracking', { enabled: true })
      this.send(4, 'Page.navigate', { url: address })
    }
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return
      try {
        this.onCdpMessage(JSON.parse(String(ev.data)))
      } catch {
        // a message that does not parse or handle is ignored
      }
    }
    ws.onerror = () => this.onSocketEnd(ws, false)
    ws.onclose = () => this.onSocketEnd(ws, true)
    return true
  }

  private onSocketEnd(ws: DevToolsSocket, closed: boolean): void {
    if (this.ws !== ws) return
    this.stopMessageMonitor()
    this.stopWebSocketFrameRetry()
    this.stopConnectionStabilityMonitor()
    this.stopCdpStateReset()
    if (closed) this.stopHeartbeat()
    if (!this.manualDisconnect) this.handleReconnect()
  }

  private onCdpMessage(msg: any): void {
    if (!msg || typeof msg !== 'object') return
    if (msg.id === 999 && msg.result) {
      this.clearTimer('heartbeatTimeout')
      return
    }
    if (msg.id === 100 && msg.result?.result) {
      this.updateLiveInfoFromPage(msg.result.result.value)
      return
    }
    const p = msg.params ?? {}
    switch (msg.method) {
      case 'Page.loadEventFired':
        this.delay(() => this.extractPageInfo(), 1000)
        break
      case 'Network.requestWillBeSent':
        if (p.requestId && typeof p.request?.url === 'string') this.requests.set(p.requestId, p.request.url)
        break
      case 'Network.responseReceived': {
        const url = this.requests.get(p.requestId)
        if (!this.streamStarted && url && (url.includes('.m3u8') || url.includes('.flv'))) {
          this.streamStarted = true
          this.tryLoadSingleUrl(url.replace('http://', 'https://')).catch(() => {})
        }
        break
      }
      case 'Network.webSocketFrameReceived':
        this.recordMessage()
        this.recordWebSocketFrame()
        for (const item of this.decoder.parseCdpWebSocketFrame(p.response?.opcode, p.response?.payloadData)) {
          this.handleItem(item)
        }
        break
      case 'Network.webSocketCreated':
        if (p.requestId) this.recordWebSocketConnection(p.requestId, typeof p.timestamp === 'number' ? p.timestamp : null)
        this.delay(() => {
          if (this.ws?.readyState === OPEN) this.send(1000, 'Network.setWebSocketFrameTracking', { enabled: true })
        }, 1000)
        break
      case 'Network.webSocketWillSendHandshakeRequest': {
        const rec = this.webSocketConnections.find((r) => r.requestId === p.requestId)
        if (rec && rec.timestamp === null && typeof p.timestamp === 'number') rec.timestamp = p.timestamp
        break
      }
      case 'Network.webSocketClosed': {
        const rec = this.webSocketConnections.find((r) => r.requestId === p.requestId)
        if (rec && !rec.closed && rec.timestamp !== null && typeof p.timestamp === 'number') {
          rec.duration = (p.timestamp - rec.timestamp) * 1000
          rec.closed = true
        }
        break
      }
    }
  }

  private handleItem(item: TkItem): void {
    try {
      const { item: message, stats } = eventOf(item, this.ports.now())
      if (Object.keys(stats).length) this.liveInfo.value = { ...this.liveInfo.value, ...stats }
      if (message) this.pushMsg(message)
    } catch {
      // one message that does not fit leaves the others alone
    }
  }

  /** Requests the page's HTML, at most once per 2 s. */
  extractPageInfo(): void {
    if (this.isExtracting || this.ws?.readyState !== OPEN) return
    this.isExtracting = true
    this.delay(() => {
      this.isExtracting = false
    }, 2000)
    this.send(100, 'Runtime.evaluate', { expression: PAGE_DATA_SCRIPT, returnByValue: true })
  }

  updateLiveInfoFromPage(value: any): void {
    const state = sigiState(value?.rawHtml)
    if (state) this.updateLiveInfoFromSigiState(state)
  }

  /** Room fields merge into `liveInfo`: follower and like counts that events built stay. */
  updateLiveInfoFromSigiState(state: any): void {
    const fields = roomFields(state, this.ports.logo)
    if (!fields) return
    const prev = this.liveInfo.value as Partial<LiveInfo>
    this.liveInfo.value = { ...fields, fans: prev.fans ?? 0, totalLike: prev.totalLike ?? 0 }
    this.cancelConnectLimit()
    if (!this.firstInfoResolved) {
      this.firstInfoResolved = true
      const p = this.pending
      this.pending = null
      p?.resolve()
    }
    if (fields.name) this.ports.toast.success(this.ports.t('tiktok.roomInfo').replace('{name}', () => fields.name))
  }

  tryLoadSingleUrl(url: string): Promise<void> {
    this.destroyPlayer()
    return new Promise<void>((resolve, reject) => {
      this.videoPlayer = this.ports.player(streamKind(url), url, {
        engineOk: () => resolve(),
        engineFail: (reason) => reject(reason),
        widgetError: (reason) => reject(`video player: ${reason}`),
        loadedData: () => resolve(),
      })
    })
  }

  destroyPlayer(): void {
    const p = this.videoPlayer
    this.videoPlayer = null
    try {
      p?.destroy()
    } catch {
      // a player that fails to stop is dropped all the same
    }
  }

  pushMsg(item: LiveMessage): void {
    pushMessage(this.messageList, this.checkList, item, this.ports.scrollToBottom)
  }

  scrollToBottom(): void {
    this.ports.scrollToBottom()
  }

  /** Schedules the next attempt (6 s) below five in a row; at five, gives up and says so. */
  handleReconnect(): void {
    if (this.manualDisconnect || this.isReconnecting) return
    this.cancelConnectLimit()
    if (this.reconnectAttempts < this.maxReconnectAttempts) {
      this.isReconnecting = true
      this.reconnectAttempts++
      this.stopHeartbeat()
      this.dropSocket()
      this.reconnectTimer = this.ports.timers.setTimeout(() => {
        this.reconnectTimer = null
        if (this.manualDisconnect || !this.lastInputUrl) {
          this.isReconnecting = false
          return
        }
        this.attempt(this.lastInputUrl, true).catch(() => {})
      }, this.reconnectDelay)
      return
    }
    this.ports.toast.error(this.ports.t('tiktok.gaveUp'))
    this.isReconnecting = false
    this.reconnectAttempts = 0
    this.stopHeartbeat()
    this.dropSocket()
    const p = this.pending
    this.pending = null
    p?.reject(this.ports.t('tiktok.gaveUp'))
    this.gaveUp = true
    this.unlistenOnline?.()
    this.unlistenOnline = this.ports.onOnline(() => {
      if (this.manualDisconnect || !this.gaveUp || !this.lastInputUrl) return
      this.gaveUp = false
      this.reconnectAttempts = 0
      this.startListen(this.lastInputUrl).catch(() => {})
    })
  }

  /** Releases everything and marks a host disconnect: whatever is in flight stops there. */
  cleanup(): void {
    this.generation++
    this.manualDisconnect = true
    this.destroyPlayer()
    this.stopHeartbeat()
    this.stopMessageMonitor()
    this.stopWebSocketFrameRetry()
    this.stopConnectionStabilityMonitor()
    this.stopCdpStateReset()
    this.clearTimer('reconnectTimer')
    this.clearTimer('socketLimit')
    this.cancelConnectLimit()
    for (const d of this.delays) this.ports.timers.clearTimeout(d)
    this.delays.clear()
    this.dropSocket()
    this.closeConnectingMessage()
    this.unlistenOnline?.()
    this.unlistenOnline = null
    this.gaveUp = false
    // a host disconnect or a newer attempt ends the wait of an earlier call
    const p = this.pending
    this.pending = null
    p?.resolve()
    this.firstInfoResolved = false
    this.isProbing = false
    this.isExtracting = false
    this.probedResult = null
    this.isReconnecting = false
    this.reconnectAttempts = 0
    this.messageCount = 0
    this.lastMessageTime = 0
    this.lastWebSocketFrameTime = 0
    this.lastHeartbeatTime = 0
    this.webSocketConnections = []
    this.requests = new Map()
    this.streamStarted = false
  }

  closeConnectingMessage(): void {
    const n = this.connectingMessage
    this.connectingMessage = null
    try {
      n?.close()
    } catch {
      // already gone
    }
  }

  // ---- timers ----

  startHeartbeat(): void {
    this.stopHeartbeat()
    this.heartbeatInterval = this.ports.timers.setInterval(() => {
      if (this.ws?.readyState !== OPEN) return
      this.lastHeartbeatTime = this.ports.now()
      this.send(999, 'Runtime.evaluate', { expression: 'Date.now()' })
      this.clearTimer('heartbeatTimeout')
      this.heartbeatTimeout = this.ports.timers.setTimeout(() => {
        this.heartbeatTimeout = null
        this.handleReconnect()
      }, this.heartbeatTimeoutMs)
    }, this.heartbeatIntervalMs)
  }

  stopHeartbeat(): void {
    this.clearInterval('heartbeatInterval')
    this.clearTimer('heartbeatTimeout')
  }

  startMessageMonitor(): void {
    this.stopMessageMonitor()
    this.messageMonitorInterval = this.ports.timers.setInterval(() => {
      const silent = this.ports.now() - this.lastMessageTime
      if (silent > this.messageTimeoutMs) {
        const text = this.ports.t('tiktok.silence').replace('{seconds}', () => String(Math.round(silent / 1000)))
        this.ports.toast.warning(text)
      }
    }, 30000)
  }

  stopMessageMonitor(): void {
    this.clearInterval('messageMonitorInterval')
  }

  startWebSocketFrameRetry(): void {
    this.stopWebSocketFrameRetry()
    this.webSocketFrameRetryInterval = this.ports.timers.setInterval(() => {
      if (this.ports.now() - this.lastWebSocketFrameTime > this.webSocketFrameTimeoutMs && this.ws?.readyState === OPEN) {
        this.send(1001, 'Network.setWebSocketFrameTracking', { enabled: true })
      }
    }, 30000)
  }

  stopWebSocketFrameRetry(): void {
    this.clearInterval('webSocketFrameRetryInterval')
  }

  startConnectionStabilityMonitor(): void {
    this.stopConnectionStabilityMonitor()
    this.connectionStabilityCheckInterval = this.ports.timers.setInterval(() => this.analyzeConnectionStability(), 60000)
  }

  stopConnectionStabilityMonitor(): void {
    this.clearInterval('connectionStabilityCheckInterval')
  }

  startCdpStateReset(): void {
    this.stopCdpStateReset()
    this.cdpStateResetInterval = this.ports.timers.setInterval(() => this.resetCdpState(), this.cdpStateResetIntervalMs)
  }

  stopCdpStateReset(): void {
    this.clearInterval('cdpStateResetInterval')
  }

  recordMessage(): void {
    this.lastMessageTime = this.ports.now()
    this.messageCount++
  }

  recordWebSocketFrame(): void {
    this.lastWebSocketFrameTime = this.ports.now()
  }

  recordWebSocketConnection(requestId: string, timestamp: number | null): void {
    this.webSocketConnections.push({ requestId, timestamp, duration: 0, closed: false })
    if (this.webSocketConnections.length > this.maxConnectionHistory) {
      this.webSocketConnections = this.webSocketConnections.slice(-this.maxConnectionHistory)
    }
  }

  /**
   * Over the last five of the tab's websockets that have closed (an open one has no lifetime
   * yet): short-lived ones mean an unstable link.
   */
  analyzeConnectionStability(): void {
    const closed = this.webSocketConnections.filter((r) => r.closed)
    if (closed.length < 3) return
    const last = closed.slice(-5)
    const average = last.reduce((s, r) => s + r.duration, 0) / last.length
    const short = last.filter((r) => r.duration < 30000).length
    if (average < 15000 && short >= 3) {
      this.ports.toast.warning(this.ports.t('tiktok.unstable'))
      this.optimizeWebSocketConnection()
    }
  }

  optimizeWebSocketConnection(): void {
    if (this.ws?.readyState !== OPEN) return
    this.send(1002, 'Network.setCacheDisabled', { cacheDisabled: false })
    this.send(1003, 'Network.enable', { maxTotalBufferSize: 20000000, maxResourceBufferSize: 10000000 })
  }

  resetCdpState(): void {
    if (this.ws?.readyState !== OPEN) return
    this.send(2000, 'Network.enable', { maxTotalBufferSize: 20000000, maxResourceBufferSize: 10000000 })
    this.send(2001, 'Page.enable')
    this.send(2002, 'Runtime.enable')
    this.send(2003, 'Network.setWebSocketFrameTracking', { enabled: true })
    this.send(2004, 'Network.clearBrowserCache')
    this.send(2005, 'Network.clearBrowserCookies')
    const now = this.ports.now()
    this.lastCdpResetTime = now
    this.lastMessageTime = now
    this.lastWebSocketFrameTime = now
  }

  // ---- helpers ----

  private send(id: number, method: string, params?: Record<string, unknown>): void {
    try {
      this.ws?.send(JSON.stringify(params ? { id, method, params } : { id, method }))
    } catch {
      // a socket that is going away; its close event follows
    }
  }

  private dropSocket(): void {
    const ws = this.ws
    this.ws = null
    this.clearTimer('socketLimit')
    if (!ws) return
    ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null
    try {
      ws.close()
    } catch {
      // already closed
    }
  }

  private settle(p: Pending, reason: string): void {
    if (this.pending === p) this.pending = null
    p.reject(reason)
  }

  private cancelConnectLimit(): void {
    this.clearTimer('connectLimit')
  }

  private delay(fn: () => void, ms: number): void {
    const id = this.ports.timers.setTimeout(() => {
      this.delays.delete(id)
      fn()
    }, ms)
    this.delays.add(id)
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.ports.timers.setTimeout(resolve, ms))
  }

  private race<T>(p: Promise<T>, ms: number, reason: string): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const limit = this.ports.timers.setTimeout(() => reject(reason), ms)
      p.then(
        (v) => {
          this.ports.timers.clearTimeout(limit)
          resolve(v)
        },
        (e) => {
          this.ports.timers.clearTimeout(limit)
          reject(e)
        },
      )
    })
  }

  private clearTimer(name: 'heartbeatTimeout' | 'reconnectTimer' | 'connectLimit' | 'socketLimit'): void {
    if (this[name] !== null) this.ports.timers.clearTimeout(this[name])
    this[name] = null
  }

  private clearInterval(
    name: 'heartbeatInterval' | 'messageMonitorInterval' | 'webSocketFrameRetryInterval' | 'connectionStabilityCheckInterval' | 'cdpStateResetInterval',
  ): void {
    if (this[name] !== null) this.ports.timers.clearInterval(this[name])
    this[name] = null
  }
}

function newPending(): Pending {
  let resolve!: () => void
  let reject!: (reason: string) => void
  const promise = new Promise<void>((res, rej) => {
    resolve = res
    reject = rej
  })
  // the caller may not wait for it; a rejection nobody awaits is no fault
  promise.catch(() => {})
  let settled = false
  return {
    promise,
    resolve: () => {
      if (!settled) (settled = true), resolve()
    },
    reject: (r) => {
      if (!settled) (settled = true), reject(r)
    },
  }
}
