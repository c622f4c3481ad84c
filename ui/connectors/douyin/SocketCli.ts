// A websocket through the window host's extension with an optional binary heartbeat.
import type { WsConnect, WsConnection, WsListener, WsMessage, WsOptions } from '@/host/websocket'

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(id: unknown): void
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(id: unknown): void
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
}

export interface SocketPorts {
  connect: WsConnect
  timers: Timers
}

export const SOCKET_CLOSED = 'WebSocket连接已关闭'

export class SocketCli {
  ws: WsConnection | null = null
  isConnected = false
  heartbeatInterval = 10000
  private heartbeatTimer: unknown = null
  /** Settles when the connect attempt has ended either way. */
  readonly opened: Promise<void>

  constructor(
    readonly url: string,
    readonly opts: WsOptions,
    readonly callBack: WsListener,
    readonly pingMsg: Uint8Array,
    private readonly ports: SocketPorts,
  ) {
    this.opened = this.init()
  }

  private async init(): Promise<void> {
    try {
      const ws = await this.ports.connect(this.url, (m: WsMessage) => this.callBack(m), this.opts)
      if (this.disconnected) {
        ws.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } }).catch(() => {})
        return
      }
      this.ws = ws
      this.isConnected = true
      if (this.pingMsg.length) this.startHeartbeat()
    } catch {
      this.isConnected = false
    }
  }

  private disconnected = false

  isConnectionActive(): boolean {
    return this.isConnected && this.ws !== null
  }

  async send(bytes: Uint8Array): Promise<void> {
    if (!this.isConnectionActive()) throw SOCKET_CLOSED
    try {
      await this.ws!.send({ type: 'Binary', data: bytes })
    } catch {
      this.isConnected = false
      throw SOCKET_CLOSED
    }
  }

  private startHeartbeat(): void {
    this.stopHeartbeat()
    this.heartbeatTimer = this.ports.timers.setInterval(() => {
      if (this.isConnectionActive()) this.send(this.pingMsg).catch(() => {})
      else this.isConnected = false
    }, this.heartbeatInterval)
  }

  private stopHeartbeat(): void {
    if (this.heartbeatTimer !== null) this.ports.timers.clearInterval(this.heartbeatTimer)
    this.heartbeatTimer = null
  }

  /** Closes the connection (code 1000); a connection still opening is closed once it opens. */
  disconnect(): void {
    this.disconnected = true
    if (this.ws) {
      this.ws.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } }).catch(() => {})
    }
    this.ws = null
    this.isConnected = false
    this.stopHeartbeat()
  }
}
