// The five timers of a DevTools attachment and what they watch: the heartbeat and its answer
// limit, the silence monitor, the frame-tracking renewal, the stability monitor over the tab's own
// websockets, and the periodic state reset. Silence and renewal count from the attach (`start`)
// and from each reset, never from time 0.
import type { TiktokPorts } from './TiktokCdpConnection'

/** What the supervision needs of the DevTools link. */
export interface SupervisedLink {
  isOpen(): boolean
  send(id: number, method: string, params?: Record<string, unknown>): void
  /** the heartbeat went unanswered */
  heartbeatMissed(): void
}

/** One of the tab's websockets. */
export interface SocketRecord {
  requestId: string
  /** DevTools time of the handshake, in seconds; null until known */
  timestamp: number | null
  /** milliseconds, once closed */
  duration: number
  closed: boolean
}

type IntervalName =
  | 'heartbeatInterval'
  | 'messageMonitorInterval'
  | 'webSocketFrameRetryInterval'
  | 'connectionStabilityCheckInterval'
  | 'cdpStateResetInterval'

export class CdpSupervision {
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

  constructor(
    private readonly ports: Pick<TiktokPorts, 'timers' | 'now' | 'toast' | 't'>,
    private readonly link: SupervisedLink,
  ) {}

  /** The link opened: the counts start now, and the five timers run. */
  start(): void {
    const now = this.ports.now()
    this.lastMessageTime = now
    this.lastWebSocketFrameTime = now
    this.startHeartbeat()
    this.startMessageMonitor()
    this.startWebSocketFrameRetry()
    this.startConnectionStabilityMonitor()
    this.startCdpStateReset()
  }

  /** Every timer but the heartbeat. */
  stopMonitors(): void {
    this.stopMessageMonitor()
    this.stopWebSocketFrameRetry()
    this.stopConnectionStabilityMonitor()
    this.stopCdpStateReset()
  }

  stop(): void {
    this.stopHeartbeat()
    this.stopMonitors()
  }

  /** Counts and records back to nothing. */
  reset(): void {
    this.messageCount = 0
    this.lastMessageTime = 0
    this.lastWebSocketFrameTime = 0
    this.lastHeartbeatTime = 0
    this.webSocketConnections = []
  }

  heartbeatAnswered(): void {
    this.clearTimeout()
  }

  webSocketHandshake(requestId: unknown, timestamp: unknown): void {
    const rec = this.webSocketConnections.find((r) => r.requestId === requestId)
    if (rec && rec.timestamp === null && typeof timestamp === 'number') rec.timestamp = timestamp
  }

  webSocketClosed(requestId: unknown, timestamp: unknown): void {
    const rec = this.webSocketConnections.find((r) => r.requestId === requestId)
    if (rec && !rec.closed && rec.timestamp !== null && typeof timestamp === 'number') {
      rec.duration = (timestamp - rec.timestamp) * 1000
      rec.closed = true
    }
  }

  startHeartbeat(): void {
    this.stopHeartbeat()
    this.heartbeatInterval = this.ports.timers.setInterval(() => {
      if (!this.link.isOpen()) return
      this.lastHeartbeatTime = this.ports.now()
      this.link.send(999, 'Runtime.evaluate', { expression: 'Date.now()' })
      this.clearTimeout()
      this.heartbeatTimeout = this.ports.timers.setTimeout(() => {
        this.heartbeatTimeout = null
        this.link.heartbeatMissed()
      }, this.heartbeatTimeoutMs)
    }, this.heartbeatIntervalMs)
  }

  stopHeartbeat(): void {
    this.clearInterval('heartbeatInterval')
    this.clearTimeout()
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
      if (this.ports.now() - this.lastWebSocketFrameTime > this.webSocketFrameTimeoutMs && this.link.isOpen()) {
        this.link.send(1001, 'Network.setWebSocketFrameTracking', { enabled: true })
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
    if (!this.link.isOpen()) return
    this.link.send(1002, 'Network.setCacheDisabled', { cacheDisabled: false })
    this.link.send(1003, 'Network.enable', { maxTotalBufferSize: 20000000, maxResourceBufferSize: 10000000 })
  }

  resetCdpState(): void {
    if (!this.link.isOpen()) return
    this.link.send(2000, 'Network.enable', { maxTotalBufferSize: 20000000, maxResourceBufferSize: 10000000 })
    this.link.send(2001, 'Page.enable')
    this.link.send(2002, 'Runtime.enable')
    this.link.send(2003, 'Network.setWebSocketFrameTracking', { enabled: true })
    this.link.send(2004, 'Network.clearBrowserCache')
    this.link.send(2005, 'Network.clearBrowserCookies')
    const now = this.ports.now()
    this.lastCdpResetTime = now
    this.lastMessageTime = now
    this.lastWebSocketFrameTime = now
  }

  private clearTimeout(): void {
    if (this.heartbeatTimeout !== null) this.ports.timers.clearTimeout(this.heartbeatTimeout)
    this.heartbeatTimeout = null
  }

  private clearInterval(name: IntervalName): void {
    if (this[name] !== null) this.ports.timers.clearInterval(this[name])
    this[name] = null
  }
}
