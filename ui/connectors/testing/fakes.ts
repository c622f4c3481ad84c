// Stand-ins for the Douyin connector's ports: a scripted `invoke`, websocket connections that
// record what the page sends, a player that settles on command, and recorded toasts.
import type { WsListener, WsMessage, WsOptions } from '@/host/websocket'
import { messages } from '@/base/i18n'
import type { DouyinPorts, LiveHtml } from '../douyin/LiveRoomConnection'
import type { PlayerEvents, StreamKind } from '../player'
import { browserTimers } from '../douyin/SocketCli'
import type { Box, LiveInfo, LiveMessage } from '../messageItems'

export class FakeConnection {
  sent: WsMessage[] = []
  closed = false
  failSends = false
  constructor(
    readonly id: number,
    readonly url: string,
    readonly listener: WsListener,
    readonly options: WsOptions | undefined,
  ) {}
  send = async (m: WsMessage): Promise<void> => {
    if (this.failSends) throw 'connection is gone'
    if (m.type === 'Close') this.closed = true
    this.sent.push(m)
  }
  deliver(m: WsMessage): void {
    this.listener(m)
  }
  binarySent(): number[][] {
    return this.sent.filter((m) => m.type === 'Binary').map((m) => Array.from(m.data as Uint8Array))
  }
}

export interface PlayerAttempt {
  kind: StreamKind
  url: string
  events: PlayerEvents
  destroyed: boolean
}

export function fakeDouyin(overrides: Partial<DouyinPorts> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = []
  const connections: FakeConnection[] = []
  const players: PlayerAttempt[] = []
  const toasts: { kind: 'success' | 'error'; text: string }[] = []
  const stored: Record<string, string> = {}
  const online: (() => void)[] = []
  let html: LiveHtml | (() => Promise<LiveHtml>) = { room_info: '{}', ttwid: '', unique_id: '' }
  /** what a player attempt does on its own: settle at once, or wait for the test */
  let playerMode: 'ok' | 'manual' = 'ok'
  let refuseConnect = false

  const ports: DouyinPorts = {
    invoke: async <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
      calls.push({ cmd, args })
      if (cmd !== 'get_live_html') throw `unexpected command ${cmd}`
      return (typeof html === 'function' ? await html() : html) as T
    },
    connect: async (url, listener, options) => {
      if (refuseConnect) throw 'connection refused'
      const c = new FakeConnection(connections.length + 1, url, listener, options)
      connections.push(c)
      return c
    },
    sign: async (roomId, uniqueId) => `sig-${roomId}-${uniqueId}`,
    player: (kind, url, events) => {
      const p: PlayerAttempt = { kind, url, events, destroyed: false }
      players.push(p)
      if (playerMode === 'ok') queueMicrotask(() => events.engineOk())
      return {
        destroy: () => {
          p.destroyed = true
        },
      }
    },
    toast: {
      success: (text) => toasts.push({ kind: 'success', text }),
      error: (text) => toasts.push({ kind: 'error', text }),
    },
    t: (key) => messages['zh-CN'][key] ?? key,
    timers: browserTimers,
    now: () => Date.now(),
    storage: {
      setItem: (k, v) => {
        stored[k] = v
      },
    },
    onOnline: (fn) => {
      online.push(fn)
      return () => online.splice(online.indexOf(fn), 1)
    },
    scrollToBottom: () => {},
    pushHost: async () => 'push.example.test',
    ...overrides,
  }
  return {
    ports,
    calls,
    connections,
    players,
    toasts,
    stored,
    online,
    setHtml(h: LiveHtml | (() => Promise<LiveHtml>)) {
      html = h
    },
    setPlayerMode(m: 'ok' | 'manual') {
      playerMode = m
    },
    setRefuseConnect(v: boolean) {
      refuseConnect = v
    },
    last: () => connections[connections.length - 1],
  }
}

export function roomBoxes(checkList: string[] = ['chat', 'gift', 'like', 'follow', 'comein']) {
  const liveInfo: Box<LiveInfo> = {
    value: { uid: '', status: 0, title: '', name: '', roomId: '', avatar: '', fans: 0, customer: 0, totalLike: 0, signature: '' },
  }
  const messageList: Box<LiveMessage[]> = { value: [] }
  return { liveInfo, messageList, checkList: { value: checkList }, diamond: { value: 0 } }
}

/** The room object of a live room, as `get_live_html` hands it over (a JSON text). */
export function liveRoom(extra: Record<string, unknown> = {}): string {
  return JSON.stringify({
    id_str: '7312',
    status: 2,
    title: '好物推荐',
    user_count_str: '1.2万',
    owner: { id_str: '998', nickname: '主播小美', avatar_thumb: { url_list: ['https://a.test/1.jpeg', 'https://a.test/2.jpeg'] } },
    stats: { total_user_str: '3.4万' },
    signature: 'sig',
    stream_url: {
      hls_pull_url_map: { FULL_HD1: 'http://pull.test/a.m3u8', HD1: '' },
      flv_pull_url: { FULL_HD1: 'http://pull.test/a.flv' },
    },
    ...extra,
  })
}
