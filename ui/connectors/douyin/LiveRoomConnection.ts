// The Douyin connector: fetches the room page through `get_live_html`, fills the live-info record,
// starts the muted player, opens the signed push channel and turns its frames into message items
// and statistics; reconnects by a fixed rule. Everything runs on the page's thread; its
// collaborators (commands, websocket, signer, player, timers, toasts) are ports.
import type { WsConnect, WsMessage } from '@/host/websocket'
import {
  EVENT_TEXT,
  makeItem,
  pushMessages,
  type Box,
  type LiveInfo,
  type LiveMessage,
  type MessageKind,
} from '../messageItems'
import type { PlayerHandle, PlayerPort } from '../player'
import { streamKind } from '../player'
import { decodeBody, decodeFrame, decodeResponse, encodeAck, encodeHeartbeat, inflatePayload, toNumber } from './frames'
import type { Message } from './frames'
import { SocketCli, type Timers } from './SocketCli'

export interface DouyinPorts {
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>
  connect: WsConnect
  /** `creatSignature`: the push address's signature for a room and visitor */
  sign(roomId: string, uniqueId: string): Promise<string>
  player: PlayerPort
  toast: { success(text: string): void; error(text: string): void }
  t(key: string): string
  timers: Timers
  now(): number
  storage: { setItem(key: string, value: string): void }
  /** Listens to the window's "online" event; returns the unlisten function. */
  onOnline(fn: () => void): () => void
  scrollToBottom(): void
  /** The push host (a setting): host name, optionally with ":port". */
  pushHost(): Promise<string>
}

/** What `get_live_html` answers. */
export interface LiveHtml {
  room_info: string
  ttwid: string
  unique_id: string
}

export const PUSH_USER_AGENT =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0'

const BROWSER_VERSION =
  '5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29+AppleWebKit%2F537.36+%28KHTML%2C+like+Gecko%29+Chrome%2F126.0.0.0+Safari%2F537.36+Edg%2F126.0.0.0'

/** The push address; values are inserted as they are. */
export function pushUrl(host: string, roomId: string, uniqueId: string, signature: string): string {
  return (
    `wss://${host}/webcast/im/push/v2/?room_id=${roomId}&compress=gzip&version_code=180800` +
    `&webcast_sdk_version=1.0.14-beta.0&live_id=1&did_rule=3&user_unique_id=${uniqueId}&identity=audience` +
    `&signature=${signature}&aid=6383&device_platform=web&browser_language=zh-CN&browser_platform=Win32` +
    `&browser_name=Mozilla&browser_version=${BROWSER_VERSION}`
  )
}

/** Salvages the fields the connector reads from a room text that is not valid JSON. */
export function extractPartialData(text: string): any {
  const first = (re: RegExp) => re.exec(text)?.[1] ?? null
  const id = first(/"id_str"\s*:\s*"([^"]+)"/)
  const status = first(/"status"\s*:\s*(\d+)/)
  const avatar = first(/"avatar_thumb"\s*:\s*{[^}]*"url_list"\s*:\s*\["([^"]+)"\]/)
  return {
    id_str: id,
    status: status === null ? null : parseInt(status, 10),
    title: first(/"title"\s*:\s*"([^"]+)"/),
    owner: {
      id_str: id,
      nickname: first(/"nickname"\s*:\s*"([^"]+)"/),
      avatar_thumb: { url_list: avatar === null ? [] : [avatar] },
    },
    user_count_str: first(/"user_count_str"\s*:\s*"([^"]+)"/),
    stats: { total_user_str: first(/"total_user_str"\s*:\s*"([^"]+)"/) },
    signature: first(/"signature"\s*:\s*"([^"]*)"/),
    stream_url: { flv_pull_url: { default_resolution: first(/"flv_pull_url"\s*:\s*{[^}]*"default_resolution"\s*:\s*"([^"]+)"[^}]*\}/) } },
  }
}

/** Stream addresses to try: the HLS map's values in key order, then the FLV map's. */
export function streamCandidates(streamUrl: any): string[] {
  const values = (o: unknown) => (o && typeof o === 'object' ? Object.values(o as Record<string, unknown>) : [])
  return [...values(streamUrl?.hls_pull_url_map), ...values(streamUrl?.flv_pull_url)]
    .filter((u): u is string => typeof u === 'string' && u !== '')
    .map((u) => u.replace('http://', 'https://'))
}

export class LiveRoomConnection {
  socketClient: SocketCli | null = null
  videoPlayer: PlayerHandle | null = null
  lastInputUrl = ''
  reconnectAttempts = 0
  maxReconnectAttempts = 5
  reconnectDelay = 6000
  isReconnecting = false
  manualDisconnect = false
  readonly MAX_MESSAGES = 100

  private reconnectTimer: unknown = null
  private unlistenOnline: () => void
  /** Counts `cleanup`s, so that an attempt under way when the host disconnects stops there. */
  private generation = 0
  /** the items of the frame being handled, added to the list together at its end */
  private frameItems: LiveMessage[] | null = null

  constructor(
    readonly liveInfo: Box<LiveInfo>,
    readonly messageList: Box<LiveMessage[]>,
    readonly checkList: Box<string[]>,
    readonly diamond: Box<number>,
    private readonly ports: DouyinPorts,
  ) {
    this.unlistenOnline = ports.onOnline(() => {
      if (this.manualDisconnect || this.reconnectAttempts < this.maxReconnectAttempts) return
      this.reconnectAttempts = 0
      if (this.lastInputUrl) void this.startListen(this.lastInputUrl)
    })
  }

  async startListen(address: string): Promise<void> {
    const url = (address ?? '').trim()
    if (url) {
      try {
        this.ports.storage.setItem('url', encodeURIComponent(url))
      } catch {
        // storage full or unavailable: the address is still used
      }
    }
    this.lastInputUrl = url
    if (!url) return
    const generation = this.generation
    const t = this.ports.t
    try {
      const html = await this.ports.invoke<LiveHtml>('get_live_html', { url })
      if (generation !== this.generation) return
      let room: any
      try {
        room = JSON.parse(html.room_info)
      } catch {
        room = extractPartialData(html.room_info)
      }
      if (!room?.id_str) {
        this.ports.toast.error(t('douyin.openLiveError'))
      } else if (!room.status) {
        this.ports.toast.success(t('douyin.liveEnded'))
        this.liveInfo.value = {
          uid: room.id_str,
          status: 4,
          title: t('douyin.endedTitle'),
          name: room.nickname || t('douyin.unknownUser'),
          roomId: room.id_str,
          avatar: room.avatar_thumb?.url_list?.[0] ?? '',
          fans: 0,
          customer: 0,
          totalLike: 0,
          signature: room.signature ?? '',
        }
        this.destroyPlayer()
      } else {
        this.ports.toast.success(t('douyin.connected'))
        this.liveInfo.value = {
          uid: room.owner?.id_str ?? '',
          status: room.status,
          title: room.title || t('douyin.unknownTitle'),
          name: room.owner?.nickname || t('douyin.unknownUser'),
          roomId: room.id_str,
          avatar: room.owner?.avatar_thumb?.url_list?.[0] ?? '',
          fans: 0,
          customer: room.user_count_str || '0',
          totalLike: room.stats?.total_user_str || '0',
          signature: room.signature ?? '',
        }
        await this.tryLoadLiveUrls(room.stream_url)
        if (generation !== this.generation) return
        this.socketClient?.disconnect()
        this.socketClient = null
        await this.createSocket(room.id_str, html.unique_id, html.ttwid)
        if (generation !== this.generation) {
          // cleanup ran while the channel opened; it released the client it saw
          ;(this.socketClient as SocketCli | null)?.disconnect()
          this.socketClient = null
          return
        }
      }
      this.reconnectAttempts = 0
      this.manualDisconnect = false
    } catch {
      if (generation !== this.generation) return
      this.ports.toast.error(t('douyin.connectFailed'))
      this.socketClient?.disconnect()
      this.socketClient = null
      this.destroyPlayer()
      this.handleReconnect()
    }
  }

  async createSocket(roomId: string, uniqueId: string, ttwid: string): Promise<void> {
    const signature = await this.ports.sign(roomId, uniqueId)
    const url = pushUrl(await this.ports.pushHost(), roomId, uniqueId, signature)
    const options = {
      writeBufferSize: 20000,
      headers: [
        ['cookie', `ttwid=${ttwid}`],
        ['user-agent', PUSH_USER_AGENT],
      ] as [string, string][],
    }
    const client = new SocketCli(url, options, (m) => this.onMessage(m), encodeHeartbeat(), {
      connect: this.ports.connect,
      timers: this.ports.timers,
    })
    this.socketClient = client
    const { timers } = this.ports
    await new Promise<void>((resolve, reject) => {
      const poll = timers.setInterval(() => {
        if (this.socketClient !== client || !client.ws) return
        timers.clearInterval(poll)
        timers.clearTimeout(limit)
        resolve()
      }, 100)
      const limit = timers.setTimeout(() => {
        timers.clearInterval(poll)
        reject('WebSocket连接超时')
      }, 3000)
    })
  }

  onMessage(message: WsMessage): void {
    const client = this.socketClient
    if (!client?.isConnectionActive() || !message || message.data == null) return
    const data = message.data
    if (!(data instanceof Uint8Array || Array.isArray(data)) || message.type === 'Text') {
      this.handleReconnect()
      return
    }
    try {
      const frame = decodeFrame(data instanceof Uint8Array ? data : Uint8Array.from(data))
      const response = decodeResponse(inflatePayload(frame.payload))
      if (response.needAck) client.send(encodeAck(frame.logId)).catch(() => {})
      if (response.messagesList.length) this.handleMessage(response.messagesList)
    } catch {
      // a frame that does not decode is dropped
    }
  }

  /** The room messages of one frame; their items join the list together, in their order. */
  handleMessage(list: Message[]): void {
    const items: LiveMessage[] = []
    this.frameItems = items
    try {
      this.handleBodies(list)
    } finally {
      this.frameItems = null
      if (items.length) pushMessages(this.messageList, this.checkList, items, this.ports.scrollToBottom)
    }
  }

  private handleBodies(list: Message[]): void {
    for (const m of list) {
      try {
        switch (m.method) {
          case 'WebcastLikeMessage':
            this.likeLive(m.payload)
            break
          case 'WebcastMemberMessage':
            this.enterLive(m.payload)
            break
          case 'WebcastGiftMessage':
            this.decodeGift(m.payload)
            break
          case 'WebcastChatMessage':
            this.decodeChat(m.payload)
            break
          case 'WebcastSocialMessage':
            this.followLive(m.payload)
            break
          case 'WebcastRoomUserSeqMessage':
            this.countLive(m.payload)
            break
        }
      } catch {
        // one body that does not decode leaves the others of the frame alone
      }
    }
  }

  private item(kind: MessageKind, name: string | undefined, msg: string): LiveMessage {
    return makeItem(kind, name ?? '', msg, this.ports.now())
  }

  decodeChat(payload: Uint8Array): void {
    const m = decodeBody.chat(payload)
    this.pushMsg(this.item('chat', m.user?.nickName, m.content))
  }

  decodeGift(payload: Uint8Array): void {
    const m = decodeBody.gift(payload)
    const count = toNumber(m.repeatCount)
    this.diamond.value += (m.gift?.diamondCount ?? 0) * count
    this.pushMsg(this.item('gift', m.user?.nickName, EVENT_TEXT.gift(m.gift?.name ?? '', count)))
  }

  enterLive(payload: Uint8Array): void {
    const m = decodeBody.member(payload)
    this.pushMsg(this.item('comein', m.user?.nickName, EVENT_TEXT.comein))
  }

  likeLive(payload: Uint8Array): void {
    const m = decodeBody.like(payload)
    this.liveInfo.value.totalLike = toNumber(m.total)
    this.pushMsg(this.item('like', m.user?.nickName, EVENT_TEXT.like))
  }

  followLive(payload: Uint8Array): void {
    const m = decodeBody.social(payload)
    const count = toNumber(m.followCount)
    if (count > 0) this.liveInfo.value.fans = count
    this.pushMsg(this.item('follow', m.user?.nickName, EVENT_TEXT.follow))
  }

  countLive(payload: Uint8Array): void {
    const m = decodeBody.seq(payload)
    this.liveInfo.value.customer = m.onlineUserForAnchor
  }

  pushMsg(item: LiveMessage): void {
    if (this.frameItems) this.frameItems.push(item)
    else pushMessages(this.messageList, this.checkList, [item], this.ports.scrollToBottom)
  }

  scrollToBottom(): void {
    this.ports.scrollToBottom()
  }

  async tryLoadLiveUrls(streamUrl: unknown): Promise<void> {
    for (const url of streamCandidates(streamUrl)) {
      try {
        await this.tryLoadSingleUrl(url)
        return
      } catch {
        this.destroyPlayer()
      }
    }
    this.ports.toast.error(this.ports.t('douyin.noStream'))
  }

  tryLoadSingleUrl(url: string): Promise<void> {
    this.destroyPlayer()
    return new Promise<void>((resolve, reject) => {
      this.videoPlayer = this.ports.player(streamKind(url), url, {
        engineOk: () => resolve(),
        engineFail: (reason) => reject(reason),
        widgetError: (reason) => {
          this.handleReconnect()
          reject(`video player: ${reason}`)
        },
        loadedData: () => {
          this.reconnectAttempts = 0
          resolve()
        },
      })
    })
  }

  destroyPlayer(): void {
    const p = this.videoPlayer
    this.videoPlayer = null
    p?.destroy()
  }

  handleReconnect(): void {
    if (this.manualDisconnect || this.isReconnecting || this.reconnectAttempts >= this.maxReconnectAttempts) return
    this.isReconnecting = true
    this.reconnectAttempts++
    this.socketClient?.disconnect()
    this.destroyPlayer()
    this.reconnectTimer = this.ports.timers.setTimeout(() => {
      this.reconnectTimer = null
      this.isReconnecting = false
      if (this.lastInputUrl) void this.startListen(this.lastInputUrl)
    }, this.reconnectDelay)
  }

  /** Releases everything and marks a host disconnect: nothing reconnects after this. */
  cleanup(): void {
    this.generation++
    this.manualDisconnect = true
    this.isReconnecting = false
    if (this.reconnectTimer !== null) this.ports.timers.clearTimeout(this.reconnectTimer)
    this.reconnectTimer = null
    this.unlistenOnline()
    this.socketClient?.disconnect()
    this.socketClient = null
    this.destroyPlayer()
  }
}
