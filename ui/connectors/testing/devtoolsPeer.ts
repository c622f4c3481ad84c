// A loopback DevTools endpoint for one tab (Node `ws`): answers the methods the TikTok connector
// uses as chromium does, answers any other method (the frame-tracking switch too, which chromium
// lacks) with chromium's "wasn't found" error, fires
// `Page.loadEventFired` after a navigation and sends the events a test asks for. Test-only.
import { WebSocketServer, WebSocket } from 'ws'
import type { AddressInfo } from 'node:net'

export interface Received {
  id: number
  method: string
  params?: any
}

export interface DevtoolsPeer {
  url: string
  received: Received[]
  /** connections the peer accepted so far */
  accepted: number
  /** the HTML that a by-value `outerHTML` evaluation returns */
  html: string
  /** the heartbeat (`Date.now()`) goes unanswered */
  muteHeartbeat: boolean
  /** refuse every new connection at the upgrade */
  refuse: boolean
  /** new connections wait at the upgrade until the returned function is called */
  holdUpgrades(): () => void
  emit(method: string, params: unknown): void
  /** ends the open connections as a closing tab does */
  dropAll(): void
  ids(): number[]
  stop(): Promise<void>
}

const KNOWN = new Set([
  'Network.enable',
  'Page.enable',
  'Runtime.enable',
  'Page.navigate',
  'Runtime.evaluate',
  'Network.setCacheDisabled',
  'Network.clearBrowserCache',
  'Network.clearBrowserCookies',
])

export async function startDevtoolsPeer(): Promise<DevtoolsPeer> {
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port: 0,
    verifyClient: (_info, cb) => {
      if (peer.refuse) return cb(false, 500)
      void gate.then(() => cb(true))
    },
  })
  await new Promise<void>((resolve) => wss.once('listening', () => resolve()))
  const port = (wss.address() as AddressInfo).port
  const sockets = new Set<WebSocket>()
  let gate = Promise.resolve()
  const peer: DevtoolsPeer = {
    url: `ws://127.0.0.1:${port}/devtools/page/TAB1`,
    received: [],
    accepted: 0,
    html: '<html><body></body></html>',
    muteHeartbeat: false,
    refuse: false,
    emit(method, params) {
      const text = JSON.stringify({ method, params })
      for (const s of sockets) if (s.readyState === WebSocket.OPEN) s.send(text)
    },
    dropAll() {
      for (const s of sockets) s.terminate()
    },
    holdUpgrades() {
      let open!: () => void
      gate = new Promise<void>((r) => (open = r))
      return () => open()
    },
    ids: () => peer.received.map((r) => r.id),
    stop: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.terminate()
        wss.close(() => resolve())
      }),
  }
  wss.on('connection', (ws) => {
    peer.accepted++
    sockets.add(ws)
    ws.on('close', () => sockets.delete(ws))
    ws.on('message', (data) => {
      let m: Received
      try {
        m = JSON.parse(String(data))
      } catch {
        return
      }
      peer.received.push(m)
      const answer = (body: object) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify({ id: m.id, ...body }))
      if (!KNOWN.has(m.method)) {
        answer({ error: { code: -32601, message: `'${m.method}' wasn't found` } })
        return
      }
      if (m.method === 'Runtime.evaluate') {
        const expr = String(m.params?.expression ?? '')
        if (expr === 'Date.now()') {
          if (!peer.muteHeartbeat) answer({ result: { result: { type: 'number', value: Date.now(), description: String(Date.now()) } } })
        } else if (expr.includes('outerHTML') && m.params?.returnByValue) {
          answer({ result: { result: { type: 'object', value: { rawHtml: peer.html } } } })
        } else {
          answer({ result: { result: { type: 'undefined' } } })
        }
        return
      }
      if (m.method === 'Page.navigate') {
        answer({ result: { frameId: 'F1', loaderId: 'L1' } })
        setTimeout(() => {
          if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ method: 'Page.loadEventFired', params: { timestamp: 1234.5 } }))
        }, 5)
        return
      }
      answer({ result: {} })
    })
  })
  return peer
}
