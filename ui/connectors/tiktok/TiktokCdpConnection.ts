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
import { chooseTarget, eventOf, roomFields, sigiState } from './roomData'
import { CdpSupervision, type SocketRecord } from './supervision'
import { BrowserDiscovery, type ProbeResult } from './browserDiscovery'
import { sleep } from './wait'

export { DEBUG_PORTS, type ProbeResult } from './browserDiscovery'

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

const CONNECT_LIMIT_MS = 30000
const PAGE_DATA_SCRIPT = '({ rawHtml: document.documentElement.outerHTML })'

interface Pending {
  promise: Promise<void>
  resolve(): void
  reject(reason: string): void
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
  isExtracting = false
  reconnectAttempts = 0
  readonly maxReconnectAttempts = 5
  readonly reconnectDelay = 6000
  isReconnecting = false
  /** the fifth reconnection failed; the window's "online" event may start anew */
  gaveUp = false
  /** the five timers of an attachment, and what they watch */
  readonly supervision: CdpSupervision
  /** finding the browser's debugging port, starting a browser */
  readonly discovery: BrowserDiscovery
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
  ) {
    this.supervision = new CdpSupervision(ports, {
      isOpen: () => this.ws?.readyState === OPEN,
      send: (id, method, params) => this.send(id, method, params),
      heartbeatMissed: () => this.handleReconnect(),
    })
    this.discovery = new BrowserDiscovery(ports, () => this.closeConnectingMessage())
  }

  get isProbing(): boolean {
    return this.discovery.isProbing
  }
  get probedResult(): ProbeResult | null {
    return this.discovery.probedResult
  }

  get lastMessageTime(): number {
    return this.supervision.lastMessageTime
  }
  set lastMessageTime(v: number) {
    this.supervision.lastMessageTime = v
  }
  get messageCount(): number {
    return this.supervision.messageCount
  }
  get webSocketConnections(): SocketRecord[] {
    return this.supervision.webSocketConnections
  }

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
            await sleep(this.ports.timers, 3000)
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
  probeDebugPages(generation = this.generation): Promise<ProbeResult | null> {
    return this.discovery.probe(() => generation === this.generation)
  }

  /** Starts a browser behind the active proxy on the room; false when that failed. */
  autoOpenBrowser(address: string, generation = this.generation): Promise<boolean> {
    return this.discovery.openBrowser(address, () => generation === this.generation)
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
      this.supervision.start()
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
    this.supervision.stopMonitors()
    if (closed) this.supervision.stopHeartbeat()
    if (!this.manualDisconnect) this.handleReconnect()
  }

  private onCdpMessage(msg: any): void {
    if (!msg || typeof msg !== 'object') return
    if (msg.id === 999 && msg.result) {
      this.supervision.heartbeatAnswered()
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
        this.supervision.recordMessage()
        this.supervision.recordWebSocketFrame()
        for (const item of this.decoder.parseCdpWebSocketFrame(p.response?.opcode, p.response?.payloadData)) {
          this.handleItem(item)
        }
        break
      case 'Network.webSocketCreated':
        if (p.requestId) this.supervision.recordWebSocketConnection(p.requestId, typeof p.timestamp === 'number' ? p.timestamp : null)
        this.delay(() => {
          if (this.ws?.readyState === OPEN) this.send(1000, 'Network.setWebSocketFrameTracking', { enabled: true })
        }, 1000)
        break
      case 'Network.webSocketWillSendHandshakeRequest':
        this.supervision.webSocketHandshake(p.requestId, p.timestamp)
        break
      case 'Network.webSocketClosed':
        this.supervision.webSocketClosed(p.requestId, p.timestamp)
        break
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
      this.supervision.stopHeartbeat()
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
    this.supervision.stopHeartbeat()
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
    this.supervision.stop()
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
    this.discovery.reset()
    this.isExtracting = false
    this.isReconnecting = false
    this.reconnectAttempts = 0
    this.supervision.reset()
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

  private clearTimer(name: 'reconnectTimer' | 'connectLimit' | 'socketLimit'): void {
    if (this[name] !== null) this.ports.timers.clearTimeout(this[name])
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
