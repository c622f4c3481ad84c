import { describe, expect, it, vi } from 'vitest'
import { createRoomConnection, readHistory, siteOf, CONNECT_BUSY_LIMIT_MS, HISTORY_KEY, type RoomConnector, type RoomPorts } from './roomConnection'

const DOMAINS = { douyin: 'douyin.com', tiktok: 'tiktok.com' }

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init))
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m }
}

class FakeConnector implements RoomConnector {
  socketClient: { disconnect(): void } | null = { disconnect: () => this.events.push('socket') }
  manualDisconnect = false
  events: string[] = []
  release!: () => void
  proxyCb: ((ok: boolean) => void) | null = null
  constructor(
    readonly address: string,
    private readonly hang = false,
    private readonly onStart?: (c: FakeConnector) => void,
  ) {}
  startListen(): Promise<void> {
    this.events.push('start')
    this.onStart?.(this)
    return this.hang ? new Promise((r) => (this.release = r)) : Promise.resolve()
  }
  cleanup() {
    this.events.push('cleanup')
  }
  setProxyCheckCallback(cb: (ok: boolean) => void) {
    this.proxyCb = cb
  }
}

function rig(opts: { hang?: boolean; storage?: ReturnType<typeof memoryStorage>; onStart?: (c: FakeConnector) => void } = {}) {
  const made: FakeConnector[] = []
  const messages: [string, string][] = []
  const asked: string[] = []
  const storage = opts.storage ?? memoryStorage()
  const ports: RoomPorts = {
    create: async (address, liveInfo) => {
      const c = new FakeConnector(address, opts.hang, opts.onStart)
      made.push(c)
      liveInfo.value = { ...liveInfo.value, name: `anchor of ${address}` }
      return c
    },
    domains: async () => DOMAINS,
    storage,
    t: (k) => k,
    message: (kind, text) => void messages.push([kind, text]),
    askForProxy: (a) => void asked.push(a),
    now: () => 1000,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  }
  const room = createRoomConnection(ports, 'logo.png')
  return { room, made, messages, asked, storage }
}

describe('room addresses', () => {
  it.each([
    ['https://live.douyin.com/123456', 'douyin'],
    ['live.douyin.com/123456', 'douyin'],
    ['https://www.tiktok.com/@shop/live', 'tiktok'],
    ['https://WWW.TIKTOK.COM/@shop/live', 'tiktok'],
    ['https://douyin.com.evil.example/1', null],
    ['https://notdouyin.com/1', null],
    ['hello world', null],
    ['file:///etc/passwd', null],
    ['https://live.douyin.com', 'douyin'],
  ])('%s is of site %s', (address, site) => {
    expect(siteOf(address, DOMAINS)).toBe(site)
  })
})

describe('address history', () => {
  it.each([['{not json'], ['{"url":"x"}'], ['[1,2]'], ['[{"name":"x"}]']])('a corrupt list %s is reported once and replaced', (raw) => {
    const storage = memoryStorage({ [HISTORY_KEY]: raw })
    const reports: string[] = []
    expect(readHistory(storage, (w) => reports.push(w))).toEqual([])
    expect(reports).toHaveLength(1)
    expect(storage.getItem(HISTORY_KEY)).toBe('[]')
    expect(readHistory(storage, (w) => reports.push(w))).toEqual([])
    expect(reports).toHaveLength(1)
  })

  it('keeps 12 addresses, newest first; reconnecting moves one to the top with its name of that moment', async () => {
    const { room } = rig()
    for (let i = 1; i <= 13; i++) {
      room.state.address.value = `https://live.douyin.com/${i}`
      await room.requestConnect('enter')
    }
    expect(room.state.history.value.map((e) => e.url.split('/').pop())).toEqual(['13', '12', '11', '10', '9', '8', '7', '6', '5', '4', '3', '2'])
    room.state.address.value = 'https://live.douyin.com/5'
    await room.requestConnect('history')
    expect(room.state.history.value[0]).toEqual({ url: 'https://live.douyin.com/5', name: 'anchor of https://live.douyin.com/5' })
    expect(room.state.history.value).toHaveLength(12)
  })
})

describe('connecting', () => {
  it('connects when the host means it, not for other sites, and leaving the field after Enter does not reconnect', async () => {
    const { room, made, messages } = rig()
    room.state.address.value = 'https://example.com/live'
    await room.requestConnect('enter')
    expect(made).toHaveLength(0)
    expect(messages).toContainEqual(['warning', 'halvern.input.notRoomAddress'])
    room.state.address.value = 'https://live.douyin.com/1'
    await room.requestConnect('enter')
    await room.requestConnect('blur')
    expect(made).toHaveLength(1)
    expect(room.state.isConnected.value).toBe(true)
    room.state.address.value = 'https://live.douyin.com/2'
    await room.requestConnect('blur')
    expect(made).toHaveLength(2)
    expect(made[0].events).toEqual(['start', 'socket', 'cleanup'])
    expect(made[0].manualDisconnect).toBe(true)
  })

  it('Enter and the change event it brings make one attempt', async () => {
    const { room, made } = rig({ hang: true })
    room.state.address.value = 'https://live.douyin.com/1'
    void room.requestConnect('enter')
    void room.requestConnect('blur')
    await vi.waitFor(() => expect(made).toHaveLength(1))
    await new Promise((r) => setTimeout(r, 20))
    expect(made).toHaveLength(1)
    expect(made[0].events).toEqual(['start'])
  })

  it('drops an attempt overtaken by a newer address', async () => {
    const { room, made } = rig({ hang: true })
    room.state.address.value = 'https://live.douyin.com/old'
    const first = room.requestConnect('paste')
    await vi.waitFor(() => expect(made).toHaveLength(1))
    room.state.address.value = 'https://live.douyin.com/new'
    const second = room.requestConnect('enter')
    await vi.waitFor(() => expect(made).toHaveLength(2))
    made[1].release()
    await second
    made[0].release()
    await first
    expect(room.state.history.value.map((e) => e.url)).toEqual(['https://live.douyin.com/new'])
    expect(made[0].events).toContain('cleanup')
    expect(room.state.isConnected.value).toBe(true)
  })

  it('leaves the busy state when a connector never settles', async () => {
    vi.useFakeTimers()
    try {
      const { room } = rig({ hang: true })
      room.state.address.value = 'https://live.douyin.com/1'
      void room.requestConnect('button')
      await vi.advanceTimersByTimeAsync(10)
      expect(room.state.connecting.value).toBe(true)
      await vi.advanceTimersByTimeAsync(CONNECT_BUSY_LIMIT_MS)
      expect(room.state.connecting.value).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it('a TikTok room without a usable proxy asks for one, yet stands connected and first in the history', async () => {
    const { room, asked, made } = rig({ onStart: (c) => c.proxyCb?.(false) })
    room.state.address.value = 'https://www.tiktok.com/@shop/live'
    await room.requestConnect('enter')
    expect(asked).toEqual(['https://www.tiktok.com/@shop/live'])
    expect(room.state.isConnected.value).toBe(true)
    expect(room.state.history.value[0].url).toBe('https://www.tiktok.com/@shop/live')
    await room.continuePendingConnection()
    expect(made[0].events.filter((e) => e === 'start')).toHaveLength(2)
  })

  it('disconnecting resets revenue and the card, and blank input asks for an address', async () => {
    const { room, messages } = rig()
    room.state.address.value = 'https://live.douyin.com/1'
    await room.requestConnect('button')
    room.state.diamond.value = 50
    await room.toggleConnection()
    expect(room.state.diamond.value).toBe(0)
    expect(room.state.liveInfo.value.name).toBe('halvern.live.defaultName')
    expect(room.state.isConnected.value).toBe(false)
    room.state.address.value = '  '
    await room.toggleConnection()
    expect(messages).toContainEqual(['warning', 'halvern.input.required'])
  })
})
