// The live-room page's side of a room connection: the address the host means, the connector made
// for it, the history of addresses, and the connect button's busy state.
//
// An attempt runs only when the host means it (Enter, leaving the field, a paste, a history pick or
// the button) and only for an address of either site: for TikTok each attempt may end and start
// browsers. A newer attempt voids an older one still under way.
import { ref, shallowRef, type Ref } from 'vue'
import type { Box, LiveInfo, LiveMessage } from '@/connectors/messageItems'

export const HISTORY_KEY = 'urlHistory'
export const HISTORY_MAX = 12
/** the longest the connect button stays busy when a connector neither settles nor gives up */
export const CONNECT_BUSY_LIMIT_MS = 45000

export interface HistoryEntry {
  url: string
  name: string
}

/** What the page needs of a connector (both connectors have `startListen`; the rest is optional). */
export interface RoomConnector {
  startListen(address: string): Promise<void>
  socketClient?: { disconnect(): void } | null
  manualDisconnect?: boolean
  cleanup?(): void
  destroyPlayer?(): void
  setProxyCheckCallback?(cb: (ok: boolean) => void): void
}

export interface RoomPorts {
  create(address: string, liveInfo: Box<LiveInfo>, messageList: Box<LiveMessage[]>, checkList: Box<string[]>, diamond: Box<number>): Promise<RoomConnector>
  /** the domains of room addresses: Douyin, TikTok */
  domains(): Promise<{ douyin: string; tiktok: string }>
  storage: Pick<Storage, 'getItem' | 'setItem'>
  t(key: string): string
  message(kind: 'success' | 'warning' | 'error' | 'info', text: string): void
  /** the proxy-required dialog for a TikTok address */
  askForProxy(address: string): void
  now(): number
  setTimer(fn: () => void, ms: number): unknown
  clearTimer(handle: unknown): void
}

export type ConnectTrigger = 'enter' | 'blur' | 'paste' | 'history' | 'button'

function hostOf(address: string): string | null {
  try {
    const u = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(address) ? address : `https://${address}`)
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.hostname.toLowerCase() : null
  } catch {
    return null
  }
}

/** The site of an address: its host is the site's domain or under it. */
export function siteOf(address: string, domains: { douyin: string; tiktok: string }): 'douyin' | 'tiktok' | null {
  const host = hostOf(address.trim())
  if (!host) return null
  const under = (d: string) => d !== '' && (host === d.toLowerCase() || host.endsWith('.' + d.toLowerCase()))
  if (under(domains.tiktok)) return 'tiktok'
  if (under(domains.douyin)) return 'douyin'
  return null
}

export function decodeStoredUrl(raw: string | null): string {
  if (!raw) return ''
  try {
    return decodeURIComponent(raw)
  } catch {
    return raw
  }
}

/** The stored history; anything else is reported once and replaced by an empty list. */
export function readHistory(storage: Pick<Storage, 'getItem' | 'setItem'>, report: (why: string) => void): HistoryEntry[] {
  const raw = storage.getItem(HISTORY_KEY)
  if (raw === null) return []
  let list: unknown
  try {
    list = JSON.parse(raw)
  } catch {
    list = undefined
  }
  const ok = Array.isArray(list) && list.every((e) => e && typeof e === 'object' && typeof (e as HistoryEntry).url === 'string')
  if (!ok) {
    report(raw.length > 80 ? raw.slice(0, 80) + '…' : raw)
    storage.setItem(HISTORY_KEY, '[]')
    return []
  }
  return (list as HistoryEntry[]).map((e) => ({ url: e.url, name: typeof e.name === 'string' ? e.name : '' }))
}

export function welcomeItem(t: (k: string) => string, now: number): LiveMessage {
  return { type: 'system', id: '1', name: t('halvern.system.publicScreen'), msg: t('halvern.system.welcome'), time: now }
}

export function defaultCard(t: (k: string) => string, avatar: string): LiveInfo {
  return {
    uid: '888888',
    status: 0,
    title: t('halvern.live.defaultTitle'),
    name: t('halvern.live.defaultName'),
    roomId: '888888',
    avatar,
    fans: 0,
    customer: 0,
    totalLike: 0,
    signature: '',
  }
}

export interface RoomState {
  address: Ref<string>
  liveInfo: Ref<LiveInfo>
  messageList: Ref<LiveMessage[]>
  checkList: Ref<string[]>
  diamond: Ref<number>
  isConnected: Ref<boolean>
  connecting: Ref<boolean>
  history: Ref<HistoryEntry[]>
}

export function createRoomConnection(ports: RoomPorts, avatar: string) {
  const t = ports.t
  const state: RoomState = {
    address: ref(decodeStoredUrl(ports.storage.getItem('url'))),
    liveInfo: ref(defaultCard(t, avatar)),
    // a shallow reference: the connectors replace the list on each change, and its items stay
    // plain objects (a burst of messages costs no proxies)
    messageList: shallowRef([welcomeItem(t, ports.now())]),
    checkList: ref(['chat', 'gift', 'like', 'follow', 'comein']),
    diamond: ref(0),
    isConnected: ref(false),
    connecting: ref(false),
    history: ref(readHistory(ports.storage, (why) => {
      console.warn('address history unreadable, replaced:', why)
      ports.message('warning', t('halvern.history.corrupt'))
    })),
  }
  let connection: RoomConnector | null = null
  let pending: { connection: RoomConnector; address: string } | null = null
  let attempt = 0
  let busyTimer: unknown = null
  /** the address of the last attempt, so that leaving the field after Enter does not reconnect */
  let lastAttempted = ''
  /** an attempt is between its start and its connector's first settling */
  let inFlight = false

  function storeHistory() {
    try {
      ports.storage.setItem(HISTORY_KEY, JSON.stringify(state.history.value))
    } catch (e) {
      console.warn('address history not stored:', e)
    }
  }

  function addUrlHistory(url: string, name: string) {
    if (!url) return
    const list = state.history.value.filter((e) => e.url !== url)
    list.unshift({ url, name })
    state.history.value = list.slice(0, HISTORY_MAX)
    storeHistory()
  }

  function removeHistory(url: string) {
    const i = state.history.value.findIndex((e) => e.url === url)
    if (i < 0) return
    const list = state.history.value.slice()
    list.splice(i, 1)
    state.history.value = list
    storeHistory()
  }

  function endBusy() {
    state.connecting.value = false
    if (busyTimer !== null) ports.clearTimer(busyTimer)
    busyTimer = null
  }

  function closeLiveConnection() {
    attempt++
    endBusy()
    pending = null
    const c = connection
    connection = null
    state.isConnected.value = false
    if (!c) return
    try {
      if (c.socketClient) {
        c.socketClient.disconnect()
        c.socketClient = null
      }
      if ('manualDisconnect' in c) c.manualDisconnect = true
      c.cleanup?.()
      c.destroyPlayer?.()
    } catch (e) {
      console.warn('closing the room connection:', e)
    }
  }

  function resetList() {
    state.messageList.value = [welcomeItem(t, ports.now())]
  }

  /** Connects to the address in the field. */
  async function connectLiveRoom(): Promise<void> {
    if (connection || pending) closeLiveConnection()
    const address = state.address.value.trim()
    lastAttempted = address
    if (!address) {
      ports.message('warning', t('halvern.input.required'))
      return
    }
    const mine = ++attempt
    inFlight = true
    try {
      await attemptConnect(mine, address)
    } finally {
      if (mine === attempt) inFlight = false
    }
  }

  async function attemptConnect(mine: number, address: string): Promise<void> {
    const domains = await ports.domains()
    if (mine !== attempt) return
    const site = siteOf(address, domains)
    if (!site) {
      ports.message('warning', t('halvern.input.notRoomAddress'))
      return
    }
    resetList()
    state.connecting.value = true
    busyTimer = ports.setTimer(() => {
      if (mine === attempt) endBusy()
    }, CONNECT_BUSY_LIMIT_MS)
    let c: RoomConnector
    try {
      c = await ports.create(address, state.liveInfo, state.messageList, state.checkList, state.diamond)
    } catch (e) {
      console.warn('no connector:', e)
      if (mine === attempt) endBusy()
      return
    }
    if (mine !== attempt) {
      c.cleanup?.()
      return
    }
    connection = c
    if (site === 'tiktok' && c.setProxyCheckCallback) {
      c.setProxyCheckCallback((ok) => {
        if (ok || mine !== attempt) return
        pending = { connection: c, address }
        ports.askForProxy(address)
      })
    }
    try {
      await c.startListen(address)
    } catch (e) {
      console.warn('connect failed:', e)
      if (mine === attempt) endBusy()
      return
    }
    if (mine !== attempt) return
    endBusy()
    state.isConnected.value = true
    addUrlHistory(address, state.liveInfo.value.name)
  }

  /** The host's intent to connect the field's address. */
  function requestConnect(trigger: ConnectTrigger): Promise<void> {
    const address = state.address.value.trim()
    // leaving the field, or Enter, with the address already tried: nothing new is meant
    if ((trigger === 'blur' || trigger === 'enter') && address === lastAttempted && (inFlight || connection || pending || !address)) return Promise.resolve()
    if (trigger === 'blur' && !address) return Promise.resolve()
    if (address && trigger !== 'button') ports.message('success', `${t('halvern.connecting')}: ${address}`)
    return connectLiveRoom()
  }

  async function continuePendingConnection() {
    const p = pending
    if (!p) return
    pending = null
    const mine = attempt
    connection = p.connection
    state.connecting.value = true
    try {
      await p.connection.startListen(p.address)
    } catch (e) {
      console.warn('connect failed:', e)
      if (mine === attempt) endBusy()
      return
    }
    if (mine !== attempt) return
    endBusy()
    state.isConnected.value = true
    addUrlHistory(p.address, state.liveInfo.value.name)
  }

  function disconnectLiveRoom() {
    closeLiveConnection()
    lastAttempted = ''
    resetList()
    state.liveInfo.value = defaultCard(t, avatar)
    state.diamond.value = 0
    ports.message('success', t('halvern.disconnected'))
  }

  /** The connect button. */
  function toggleConnection(): Promise<void> {
    if (state.isConnected.value || connection || pending) {
      disconnectLiveRoom()
      return Promise.resolve()
    }
    return requestConnect('button')
  }

  /** The locale changed: the welcome item and the default card take its texts. */
  function relocalize() {
    const first = state.messageList.value[0]
    if (first && first.id === '1' && first.type === 'system') {
      state.messageList.value = [{ ...welcomeItem(t, first.time) }, ...state.messageList.value.slice(1)]
    }
    const card = state.liveInfo.value
    if (card.uid === '888888' && card.roomId === '888888') {
      state.liveInfo.value = { ...card, title: t('halvern.live.defaultTitle'), name: t('halvern.live.defaultName') }
    }
  }

  return {
    state,
    connectLiveRoom,
    requestConnect,
    continuePendingConnection,
    disconnectLiveRoom,
    closeLiveConnection,
    toggleConnection,
    addUrlHistory,
    removeHistory,
    relocalize,
    /** the pending TikTok connection, if any */
    hasPending: () => pending !== null,
  }
}

export type RoomConnection = ReturnType<typeof createRoomConnection>
