// The connector against a loopback DevTools endpoint (Node `ws`), a scripted browser behind the
// browser commands and a manual clock for its timers.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createRequire } from 'node:module'
import { TiktokCdpConnection } from './TiktokCdpConnection'
import { startDevtoolsPeer, type DevtoolsPeer } from '../testing/devtoolsPeer'
import { fakeTiktok, LOGO, ROOM } from '../testing/tiktokFakes'
import { roomBoxes } from '../testing/fakes'
import { until } from '../testing/clock'

const framesPeer = createRequire(import.meta.url)('../../../tests/peers/tiktok/frames.js')

let peer: DevtoolsPeer
beforeEach(async () => {
  peer = await startDevtoolsPeer()
})
afterEach(async () => {
  await peer.stop()
})

function setup(opts: { running?: boolean } = {}) {
  const f = fakeTiktok(() => peer.url)
  if (opts.running !== false) f.browser.port = 26337
  const boxes = roomBoxes()
  const c = new TiktokCdpConnection(boxes.liveInfo, boxes.messageList, boxes.checkList, f.ports)
  return { f, c, ...boxes }
}

const sigi = (state: unknown) =>
  `<html><head><script id="SIGI_STATE" type="application/json">${JSON.stringify(state)}</script></head></html>`
const ROOM_STATE = {
  LiveRoom: {
    liveRoomUserInfo: {
      user: { secUid: 'MS4wSEC', uniqueId: 'host', nickname: 'Host Nick', roomId: '7300', status: 2, signature: 'hi' },
      liveRoom: { title: 'Evening show', liveRoomStats: { userCount: 321 } },
    },
  },
}
const frameEvent = (messages: unknown[], requestId = 'R1') => ({
  requestId,
  timestamp: 1,
  response: { opcode: 2, mask: false, payloadData: Buffer.from(framesPeer.pushFrame(messages)).toString('base64') },
})

/** Moves the clock on in small steps, letting real I/O run between them, until `pred` holds. */
async function advanceUntil(s: ReturnType<typeof setup>, pred: () => boolean, step = 200, steps = 50) {
  for (let i = 0; i < steps && !pred(); i++) {
    await s.f.clock.advance(step)
    await new Promise((r) => setTimeout(r, 5))
  }
  expect(pred()).toBe(true)
}

/** Runs an attempt until the tab is attached and the opening messages arrived. */
async function attach(s: ReturnType<typeof setup>, address = ROOM) {
  const p = s.c.startListen(address)
  await until(() => peer.received.some((r) => r.method === 'Page.navigate'), 15000, 'navigate')
  return p
}

describe('attaching to the tab', () => {
  it('finds a browser already debugging on 26337 in the first pass and opens the tab without starting one', async () => {
    const s = setup()
    peer.html = sigi(ROOM_STATE)
    const p = attach(s)
    await until(() => peer.received.length >= 5)
    expect(s.f.commands()).toEqual([
      'check_port_status', 'check_port_status', 'check_cdp_health', 'get_chrome_pages',
    ])
    expect(s.f.calls.map((c) => c.args)).toEqual([{ port: 26333 }, { port: 26337 }, { debuggingPort: 26337 }, { debuggingPort: 26337 }])
    expect(peer.received.slice(0, 5)).toEqual([
      { id: 1, method: 'Network.enable', params: { maxTotalBufferSize: 10000000, maxResourceBufferSize: 5000000 } },
      { id: 2, method: 'Page.enable' },
      { id: 3, method: 'Runtime.enable' },
      { id: 4, method: 'Network.setWebSocketFrameTracking', params: { enabled: true } },
      { id: 4, method: 'Page.navigate', params: { url: ROOM } },
    ])
    expect(s.liveInfo.value).toEqual({ title: 'Host LIVE', avatar: LOGO })
    // the load event asks for the page data 1 s later
    await advanceUntil(s, () => s.liveInfo.value.name === 'Host Nick')
    await expect(await p).toBeUndefined()
    expect(s.liveInfo.value).toEqual({
      uid: 'MS4wSEC', status: 1, title: 'Evening show', name: 'Host Nick', roomId: '7300', avatar: LOGO,
      fans: 0, customer: 321, totalLike: 0, signature: 'hi',
    })
    expect(s.f.texts('success')).toEqual(['成功获取直播间信息: Host Nick'])
    expect(s.f.notices).toEqual([{ text: '开始连接到直播页面...', closed: true }])
    s.c.cleanup()
  })

  it.each([
    ['host and path', [['a', 'https://www.tiktok.com/'], ['b', 'https://m.example/@host/live'], ['c', `${ROOM}?x=1`]], 'c'],
    ['host only', [['a', 'https://other.test/'], ['b', 'https://www.tiktok.com/foryou']], 'b'],
    ['path only', [['a', 'https://other.test/'], ['b', 'https://m.example/@host/live']], 'b'],
    ['neither', [['a', 'https://other.test/'], ['b', 'about:blank']], 'a'],
  ])('target choice: %s', async (_name, pages, want) => {
    const { chooseTarget } = await import('./roomData')
    const list = pages.map(([id, url]) => ({ id, url, title: id, type: 'page', webSocketDebuggerUrl: 'ws://x' }))
    expect(chooseTarget(list, ROOM)?.id).toBe(want)
    expect(chooseTarget(list, 'not a url')?.id).toBe('a')
  })

  it('a target without a DevTools address ends the attempt with its text', async () => {
    const s = setup()
    s.f.browser.pages = () => [{ id: 'SW', title: '', type: 'service_worker', url: ROOM, webSocketDebuggerUrl: null }]
    expect(await s.c.startListen(ROOM)).toBeUndefined()
    expect(s.f.texts('error')).toEqual(['未找到可用的页面，请确保浏览器已打开TikTok页面'])
    expect(s.f.sockets).toEqual([])
    await s.f.clock.advance(31000)
    expect(s.f.texts('error')).toHaveLength(1)
  })

  it('room data merges into liveInfo: follower and like counts built by events stay', async () => {
    const s = setup()
    const p = attach(s)
    await until(() => s.f.sockets.length === 1 && peer.accepted === 1)
    peer.emit('Network.webSocketFrameReceived', frameEvent(framesPeer.roomKinds()))
    await until(() => s.messageList.value.length === 4)
    s.liveInfo.value.fans = 17
    peer.html = sigi(ROOM_STATE)
    peer.emit('Page.loadEventFired', { timestamp: 2 })
    await advanceUntil(s, () => s.liveInfo.value.name === 'Host Nick')
    await p
    expect(s.liveInfo.value).toMatchObject({ name: 'Host Nick', totalLike: '12345', fans: 17, customer: 321 })
    s.c.cleanup()
  })
})

describe('push frames to items and statistics', () => {
  it('turns each decoded message into its item; member and like events update the statistics', async () => {
    const s = setup()
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1)
    s.f.clock.time += 5
    peer.emit('Network.webSocketFrameReceived', frameEvent([
      ...framesPeer.roomKinds(),
      { method: 'WebcastChatMessage', body: { content: '', lang: 'en' } },
      { method: 'WebcastChatMessage', body: { content: 'no user' } },
      { method: 'WebcastGiftMessage', body: { user: { nickName: '' }, repeatCount: '0' } },
      { method: 'WebcastMemberMessage', body: { action: '1' } },
      // a message without a body is skipped
      { method: 'WebcastMemberMessage', body: {} },
    ]))
    await until(() => s.messageList.value.length === 7)
    expect(s.messageList.value.map((m) => [m.type, m.name, m.msg])).toEqual([
      ['chat', 'Alice', 'hello'],
      ['like', 'Bob', '为主播点赞了'],
      ['gift', 'Carol', '送出Rose x3个'],
      ['comein', 'Dave', '来了'],
      ['chat', '用户', 'no user'],
      ['gift', '用户', '送出 x1个'],
      ['comein', '用户', '来了'],
    ])
    expect(s.liveInfo.value).toMatchObject({ totalLike: '12345', customer: 1 })
    expect(s.c.messageCount).toBe(1)
    s.c.cleanup()
  })

  it('two equal comments by one user within a millisecond share an id; text frames that are no base64 give nothing', async () => {
    const s = setup()
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1)
    const chat = { method: 'WebcastChatMessage', body: { user: { nickName: 'A' }, content: 'same' } }
    peer.emit('Network.webSocketFrameReceived', frameEvent([chat, chat]))
    peer.emit('Network.webSocketFrameReceived', { requestId: 'R', timestamp: 2, response: { opcode: 1, payloadData: '{"hello":1}' } })
    peer.emit('Network.webSocketFrameSent', frameEvent([chat]))
    await until(() => s.c.messageCount === 2)
    expect(s.messageList.value).toHaveLength(2)
    expect(s.messageList.value[0].id).toBe(s.messageList.value[1].id)
    s.c.cleanup()
  })

  it('starts the player on the first media response of the attachment, over https', async () => {
    const s = setup()
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1)
    peer.emit('Network.requestWillBeSent', { requestId: 'A', request: { url: 'http://pull.test/x.js' } })
    peer.emit('Network.requestWillBeSent', { requestId: 'B', request: { url: 'http://pull.test/live/stream.flv?t=1' } })
    peer.emit('Network.requestWillBeSent', { requestId: 'C', request: { url: 'http://pull.test/live/index.m3u8' } })
    peer.emit('Network.responseReceived', { requestId: 'A' })
    peer.emit('Network.responseReceived', { requestId: 'B' })
    peer.emit('Network.responseReceived', { requestId: 'C' })
    await until(() => s.f.players.length === 1)
    await new Promise((r) => setTimeout(r, 30))
    expect(s.f.players.map((p) => [p.kind, p.url])).toEqual([['flv', 'https://pull.test/live/stream.flv?t=1']])
    s.f.players[0].events.widgetError('broken')
    await new Promise((r) => setTimeout(r, 10))
    expect(s.c.reconnectAttempts).toBe(0)
    expect(s.c.isReconnecting).toBe(false)
    s.c.cleanup()
    expect(s.f.players[0].destroyed).toBe(true)
  })
})

describe('the proxy check and the probes', () => {
  it('without an active proxy the callback hears false, no browser is touched, and no time-out follows', async () => {
    const s = setup()
    s.f.setProxy(null)
    const heard: boolean[] = []
    s.c.setProxyCheckCallback((ok) => heard.push(ok))
    expect(await s.c.startListen(ROOM)).toBeUndefined()
    expect(heard).toEqual([false])
    expect(s.f.calls).toEqual([])
    await s.f.clock.advance(31000)
    expect(s.f.toasts).toEqual([])
    expect(s.f.notices).toEqual([{ text: '开始连接到直播页面...', closed: true }])
  })

  it.each([
    ['no proxy', null],
    ['inactive', { isActive: false }],
    ['offline', { status: 'offline' }],
  ])('%s and no callback: the warning', async (_name, change) => {
    const s = setup()
    const { activeProxy } = await import('../testing/tiktokFakes')
    s.f.setProxy(change === null ? null : activeProxy(change))
    await s.c.startListen(ROOM)
    expect(s.f.toasts).toEqual([{ kind: 'warning', text: 'TikTok 需要代理访问，请先配置代理' }])
    expect(s.f.calls).toEqual([])
  })

  it('a 502 on 26333 shows the proxy conflict and 26337 is still tried', async () => {
    const s = setup()
    s.f.browser.port = 26337
    const answer = s.f.ports.invoke
    s.f.ports.invoke = async (cmd, args) => {
      if (cmd === 'check_port_status' && args.port === 26333) return '端口26333被占用且可连接' as any
      return answer(cmd, args)
    }
    s.f.browser.healthError[26333] = 'CDP端口26333返回502错误，这通常是由于全局代理（如Clash）与Chrome CDP服务冲突导致的。'
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1)
    expect(s.f.texts('error')).toEqual(['检测到全局代理冲突，请关闭Clash等全局代理后重试'])
    expect(s.f.calls.filter((c) => c.cmd === 'get_chrome_pages').map((c) => c.args)).toEqual([{ debuggingPort: 26337 }])
    s.c.cleanup()
  })

  it('a listing that never answers is cut after 5 s and the next port tried', async () => {
    const s = setup()
    s.f.browser.port = 26337
    const answer = s.f.ports.invoke
    s.f.ports.invoke = async (cmd, args) => {
      if (args.port === 26333 || args.debuggingPort === 26333) s.f.calls.push({ cmd, args })
      if (cmd === 'check_port_status' && args.port === 26333) return '端口26333被占用且可连接' as any
      if (cmd === 'check_cdp_health' && args.debuggingPort === 26333) return 'ok' as any
      if (cmd === 'get_chrome_pages' && args.debuggingPort === 26333) return new Promise(() => {})
      return answer(cmd, args)
    }
    void s.c.startListen(ROOM)
    await until(() => s.f.calls.length === 3)
    await s.f.clock.advance(4999)
    expect(s.f.calls).toHaveLength(3)
    await s.f.clock.advance(1)
    await until(() => peer.accepted === 1)
    s.c.cleanup()
  })

  it('no browser: starts one behind the proxy with the room, waits 8 s, probes again and attaches', async () => {
    const s = setup({ running: false })
    const p = s.c.startListen(ROOM)
    await until(() => s.f.calls.length === 3)
    await s.f.clock.advance(1000)
    await s.f.clock.advance(1000)
    await until(() => s.f.commands().includes('start_chrome_with_proxy'))
    expect(s.f.commands()).toEqual([
      ...Array(9).fill('check_port_status'),
      'get_chrome_processes',
      'start_chrome_with_proxy',
    ])
    expect(s.f.calls[10].args).toEqual({ proxyPort: 10809, url: ROOM })
    await until(() => s.f.texts().includes('Chrome浏览器启动成功'))
    expect(s.f.notices[0].closed).toBe(true)
    await s.f.clock.advance(7999)
    expect(s.f.calls).toHaveLength(11)
    await s.f.clock.advance(1)
    await until(() => peer.accepted === 1)
    expect(s.f.browser.port).toBe(26333)
    s.c.cleanup()
    expect(await p).toBeUndefined()
  })

  it('a browser that starts without a debugging port: kill, 3 s, start again, probe, then the text', async () => {
    const s = setup({ running: false })
    s.f.browser.startsOn = null
    const p = s.c.startListen(ROOM)
    for (let i = 0; i < 40 && !s.f.texts('error').length; i++) await s.f.clock.advance(1000)
    expect(await p).toBeUndefined()
    const cmds = s.f.commands().filter((c) => c !== 'check_port_status')
    expect(cmds).toEqual([
      'get_chrome_processes', 'start_chrome_with_proxy',
      'kill_chrome_processes',
      'get_chrome_processes', 'start_chrome_with_proxy',
    ])
    expect(s.f.texts('error')).toEqual(['浏览器启动后仍无法连接到CDP端口，请检查浏览器设置或尝试手动启动浏览器'])
    expect(s.f.sockets).toEqual([])
  })

  it.each([
    ['the start fails', (f: ReturnType<typeof fakeTiktok>) => (f.browser.startError = '未找到可用的浏览器'), '自动打开浏览器失败: 未找到可用的浏览器'],
    ['the proxy has no local port', (f: ReturnType<typeof fakeTiktok>) => f.setProxy({ ...f.ports.activeProxy()!, localPort: 0 }), '未找到活跃的代理配置'],
  ])('%s: the texts, and the attempt ends', async (_name, change, text) => {
    const s = setup({ running: false })
    change(s.f)
    const p = s.c.startListen(ROOM)
    await s.f.clock.advance(2000)
    await until(() => s.f.texts('error').length === 2)
    expect(s.f.texts('error')).toEqual([text, '自动打开浏览器失败，请手动点击"打开浏览器"按钮'])
    expect(await p).toBeUndefined()
  })

  it('a start that never answers is given up after 15 s', async () => {
    const s = setup({ running: false })
    s.f.hold('start_chrome_with_proxy')
    void s.c.startListen(ROOM)
    await s.f.clock.advance(2000)
    await until(() => s.f.commands().includes('start_chrome_with_proxy'))
    await s.f.clock.advance(15000)
    await until(() => s.f.texts('error').length === 2)
    expect(s.f.texts('error')[0]).toBe('自动打开浏览器失败: 浏览器启动超时')
  })

  it('a browser already running is ended before the start, 2 s ahead', async () => {
    const s = setup({ running: false })
    s.f.browser.processes = ['chromium --user-data-dir=/profiles/chrome']
    void s.c.startListen(ROOM)
    await s.f.clock.advance(2000)
    await until(() => s.f.commands().includes('kill_chrome_processes'))
    expect(s.f.commands().includes('start_chrome_with_proxy')).toBe(false)
    await s.f.clock.advance(2000)
    await until(() => s.f.commands().includes('start_chrome_with_proxy'))
    s.c.cleanup()
  })
})

describe('a disconnect or a newer address stops the attempt in flight', () => {
  const after = (f: ReturnType<typeof fakeTiktok>) => ({ calls: f.calls.length, toasts: f.toasts.length })

  it.each([
    ['the port check', 'check_port_status', true],
    ['the health check', 'check_cdp_health', true],
    ['the page list', 'get_chrome_pages', true],
    ['the process look-up', 'get_chrome_processes', false],
    ['the browser start', 'start_chrome_with_proxy', false],
  ])('during %s', async (_name, cmd, running) => {
    const s = setup({ running })
    const release = s.f.hold(cmd)
    const p = s.c.startListen(ROOM)
    for (let i = 0; i < 5 && !s.f.commands().includes(cmd); i++) await s.f.clock.advance(1000)
    await until(() => s.f.commands().includes(cmd))
    s.c.cleanup()
    const seen = after(s.f)
    release()
    expect(await p).toBeUndefined()
    await s.f.clock.advance(60000)
    await new Promise((r) => setTimeout(r, 30))
    expect(after(s.f)).toEqual(seen)
    expect(s.f.sockets).toEqual([])
    expect(s.f.clock.pending).toBe(0)
  })

  it('during the 8 s after the browser start', async () => {
    const s = setup({ running: false })
    const p = s.c.startListen(ROOM)
    await s.f.clock.advance(2000)
    await until(() => s.f.texts().includes('Chrome浏览器启动成功'))
    s.c.cleanup()
    const seen = after(s.f)
    await s.f.clock.advance(60000)
    expect(await p).toBeUndefined()
    expect(after(s.f)).toEqual(seen)
    expect(s.f.sockets).toEqual([])
  })

  it('during the attach: the socket opening is dropped and nothing is sent', async () => {
    const s = setup()
    const open = peer.holdUpgrades()
    const p = s.c.startListen(ROOM)
    await until(() => s.f.sockets.length === 1)
    s.c.cleanup()
    open()
    expect(await p).toBeUndefined()
    await new Promise((r) => setTimeout(r, 50))
    expect(peer.received).toEqual([])
    await s.f.clock.advance(60000)
    expect(s.f.clock.pending).toBe(0)
    expect(s.f.texts('error')).toEqual([])
  })

  it('an attempt overtaken by a new address is dropped; the newer one attaches', async () => {
    const s = setup()
    const release = s.f.hold('get_chrome_pages')
    const first = s.c.startListen('https://www.tiktok.com/@old/live')
    await until(() => s.f.commands().includes('get_chrome_pages'))
    release()
    attach(s, ROOM).catch(() => {})
    expect(await first).toBeUndefined()
    await until(() => peer.accepted === 1)
    await new Promise((r) => setTimeout(r, 30))
    expect(s.f.sockets).toHaveLength(1)
    expect(peer.received.filter((r) => r.method === 'Page.navigate').map((r) => r.params.url)).toEqual([ROOM])
    s.c.cleanup()
  })

  it('the host disconnects while a reconnection is scheduled: no attempt starts', async () => {
    const s = setup()
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1)
    peer.dropAll()
    await until(() => s.c.isReconnecting)
    s.c.manualDisconnect = true
    s.c.cleanup()
    const n = s.f.calls.length
    await s.f.clock.advance(7000)
    expect(s.f.calls).toHaveLength(n)
    expect(s.f.sockets).toHaveLength(1)
  })
})

describe('the promise of startListen always settles', () => {
  it('after the attach, 30 s without room data rejects it with the time-out text', async () => {
    const s = setup()
    const p = attach(s)
    p.catch(() => {})
    await until(() => peer.accepted === 1)
    await s.f.clock.advance(29000)
    let settled = false
    p.then(() => (settled = true), () => (settled = true))
    await new Promise((r) => setTimeout(r, 20))
    expect(settled).toBe(false)
    await s.f.clock.advance(1000)
    await expect(p).rejects.toBe('总体连接超时')
    expect(s.f.texts('error')).toEqual(['连接超时，请检查网络和代理设置'])
    s.c.cleanup()
  })

  it('before the attach, the time limit also stops the attempt: nothing attaches after the time-out', async () => {
    const s = setup({ running: false })
    s.f.hold('start_chrome_with_proxy')
    void s.c.startListen(ROOM)
    await s.f.clock.advance(2000)
    await until(() => s.f.commands().includes('start_chrome_with_proxy'))
    // the start's own 15 s limit fires first, then the text; no further step
    await s.f.clock.advance(28000)
    await new Promise((r) => setTimeout(r, 30))
    expect(s.f.texts('error')).toContain('自动打开浏览器失败: 浏览器启动超时')
    expect(s.f.sockets).toEqual([])
  })

  it('resolves with the room data of a reconnection when the first attachment closed before any', async () => {
    const s = setup()
    const p = attach(s)
    const navigations = () => peer.received.filter((r) => r.method === 'Page.navigate').length
    await until(() => navigations() === 1)
    peer.dropAll()
    await until(() => s.c.isReconnecting)
    peer.html = sigi(ROOM_STATE)
    await s.f.clock.advance(6000)
    await until(() => navigations() === 2)
    await advanceUntil(s, () => s.liveInfo.value.name === 'Host Nick')
    await expect(p).resolves.toBeUndefined()
    s.c.cleanup()
  })

  it('the host disconnect ends the wait without an error', async () => {
    const s = setup()
    const p = attach(s)
    await until(() => peer.received.length === 5)
    s.c.cleanup()
    await expect(p).resolves.toBeUndefined()
  })
})

describe('reconnection rule', () => {
  it('a DevTools socket that never opens: five reconnections 6 s apart, then the text, the count back at 0 and the promise rejected', async () => {
    const s = setup()
    peer.refuse = true
    const p = s.c.startListen(ROOM)
    const outcome = p.then(() => 'resolved', (e) => e)
    await until(() => s.c.isReconnecting, 15000, 'first failure')
    expect(s.c.reconnectAttempts).toBe(1)
    for (let n = 2; n <= 5; n++) {
      await s.f.clock.advance(5999)
      expect(s.f.sockets).toHaveLength(n - 1)
      await s.f.clock.advance(1)
      await until(() => s.f.sockets.length === n && s.c.reconnectAttempts === n && s.c.isReconnecting, 15000, `attempt ${n}`)
    }
    await s.f.clock.advance(6000)
    await until(() => s.f.texts('error').includes('连接已断开，请手动重新连接'), 15000, 'give up')
    expect(s.f.sockets).toHaveLength(6)
    expect(s.c.reconnectAttempts).toBe(0)
    expect(s.c.gaveUp).toBe(true)
    expect(await outcome).toBe('连接已断开，请手动重新连接')
    await s.f.clock.advance(60000)
    expect(s.f.sockets).toHaveLength(6)

    // only now does the window's "online" event start anew
    peer.refuse = false
    expect(s.f.online).toHaveLength(1)
    s.f.online[0]()
    await until(() => peer.accepted === 1)
    expect(s.c.gaveUp).toBe(false)
    expect(s.f.online).toHaveLength(0)
    s.c.cleanup()
  })

  it('a socket that opens and then fails resets the count each time it opens', async () => {
    const s = setup()
    attach(s).catch(() => {})
    for (let n = 1; n <= 7; n++) {
      await until(() => peer.accepted === n && s.c.reconnectAttempts === 0 && s.c.ws?.readyState === 1, 15000, `open ${n}`)
      peer.dropAll()
      await until(() => s.c.isReconnecting)
      expect(s.c.reconnectAttempts).toBe(1)
      await s.f.clock.advance(6000)
    }
    expect(s.f.texts('error')).toEqual([])
    s.c.cleanup()
  })

  it('the "online" event does nothing while the connector has not given up', async () => {
    const s = setup()
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1)
    expect(s.f.online).toHaveLength(0)
    s.c.cleanup()
  })
})

describe('timers of an attachment', () => {
  async function attached(s: ReturnType<typeof setup>) {
    attach(s).catch(() => {})
    await until(() => peer.accepted === 1 && s.c.ws?.readyState === 1)
    await new Promise((r) => setTimeout(r, 20))
    peer.received.length = 0
  }

  it('heartbeat every 30 s; an answer keeps the link, a missing one reconnects after 10 s', async () => {
    const s = setup()
    s.f.clock.time += 500_000
    await attached(s)
    await s.f.clock.advance(30000)
    await until(() => peer.received.some((r) => r.id === 999))
    expect(peer.received.find((r) => r.id === 999)).toEqual({ id: 999, method: 'Runtime.evaluate', params: { expression: 'Date.now()' } })
    await new Promise((r) => setTimeout(r, 30))
    await s.f.clock.advance(10000)
    expect(s.c.isReconnecting).toBe(false)
    peer.muteHeartbeat = true
    await s.f.clock.advance(20000)
    await until(() => peer.received.filter((r) => r.id === 999).length === 2)
    await s.f.clock.advance(9999)
    expect(s.c.isReconnecting).toBe(false)
    await s.f.clock.advance(1)
    expect(s.c.isReconnecting).toBe(true)
    expect(s.c.ws).toBeNull()
    s.c.cleanup()
  })

  it('the silence monitor and the frame-tracking renewal count from the attach, not from time 0', async () => {
    const s = setup()
    s.f.clock.time += 10_000_000
    await attached(s)
    await s.f.clock.advance(60000)
    expect(s.f.texts('warning')).toEqual([])
    await s.f.clock.advance(30000)
    expect(s.f.texts('warning')).toEqual(['已90秒未收到直播消息，可能连接异常'])
    expect(peer.ids().filter((id) => id === 1001)).toEqual([])
    // a frame restarts both counts
    peer.emit('Network.webSocketFrameReceived', frameEvent([]))
    await until(() => s.c.messageCount === 1)
    await s.f.clock.advance(120000)
    expect(peer.ids().filter((id) => id === 1001)).toEqual([])
    await s.f.clock.advance(30000)
    await until(() => peer.ids().includes(1001))
    expect(peer.received.find((r) => r.id === 1001)).toEqual({ id: 1001, method: 'Network.setWebSocketFrameTracking', params: { enabled: true } })
    s.c.cleanup()
  })

  it('every 300 s the state reset sends 2000 to 2005 in order and restarts the silence count', async () => {
    const s = setup()
    s.f.clock.time += 10_000_000
    peer.muteHeartbeat = false
    await attached(s)
    s.c.lastMessageTime = s.f.clock.time - 1_000_000
    await s.f.clock.advance(300000)
    await until(() => peer.ids().includes(2005))
    expect(peer.received.filter((r) => r.id >= 2000).map((r) => [r.id, r.method])).toEqual([
      [2000, 'Network.enable'], [2001, 'Page.enable'], [2002, 'Runtime.enable'],
      [2003, 'Network.setWebSocketFrameTracking'], [2004, 'Network.clearBrowserCache'], [2005, 'Network.clearBrowserCookies'],
    ])
    const warnings = s.f.texts('warning').length
    await s.f.clock.advance(60000)
    expect(s.f.texts('warning')).toHaveLength(warnings)
    s.c.cleanup()
  })

  it('after each tab websocket is created, frame tracking is asked again 1 s later', async () => {
    const s = setup()
    await attached(s)
    peer.emit('Network.webSocketCreated', { requestId: 'W1', url: 'wss://push.tiktok.test/ws' })
    await until(() => s.c.webSocketConnections.length === 1)
    await s.f.clock.advance(999)
    expect(peer.ids()).not.toContain(1000)
    await s.f.clock.advance(1)
    await until(() => peer.ids().includes(1000))
    s.c.cleanup()
  })

  // DevTools sends no time with `webSocketCreated`; the handshake request and the close carry
  // monotonic seconds.
  const lifetimes = async (s: ReturnType<typeof setup>, seconds: (number | null)[]) => {
    seconds.forEach((life, i) => {
      const id = `W${i}`
      peer.emit('Network.webSocketCreated', { requestId: id, url: 'wss://push.tiktok.test/ws' })
      peer.emit('Network.webSocketWillSendHandshakeRequest', { requestId: id, timestamp: 1000 + i, wallTime: 1.7e9, request: { headers: {} } })
      if (life !== null) peer.emit('Network.webSocketClosed', { requestId: id, timestamp: 1000 + i + life })
    })
    await until(() => s.c.webSocketConnections.length === Math.min(10, seconds.length))
    await new Promise((r) => setTimeout(r, 20))
  }

  it.each([
    ['three short-lived sockets', [2, 3, 4], true],
    ['long-lived sockets', [100, 200, 300], false],
    ['sockets still open do not count as short', [null, null, null, null], false],
    ['two closed ones are too few', [1, 1, null], false],
    ['a mix over the last five', [500, 500, 1, 2, 3, 4, 5], true],
  ])('stability: %s', async (_name, seconds, unstable) => {
    const s = setup()
    await attached(s)
    await lifetimes(s, seconds)
    await s.f.clock.advance(60000)
    await new Promise((r) => setTimeout(r, 20))
    const warned = s.f.texts('warning').includes('检测到WebSocket连接不稳定，可能影响消息接收。建议检查网络或代理设置。')
    expect(warned).toBe(unstable)
    expect(peer.ids().filter((id) => id === 1002 || id === 1003)).toEqual(unstable ? [1002, 1003] : [])
    s.c.cleanup()
  })

  it('the durations are milliseconds of the seconds DevTools reports', async () => {
    const s = setup()
    await attached(s)
    await lifetimes(s, [2.5])
    expect(s.c.webSocketConnections).toEqual([{ requestId: 'W0', timestamp: 1000, duration: 2500, closed: true }])
    s.c.cleanup()
  })

  it('unknown methods are answered with an error, which changes nothing', async () => {
    const s = setup()
    await attached(s)
    const ws = s.c.ws!
    ws.send(JSON.stringify({ id: 77, method: 'Nope.nothing' }))
    await until(() => peer.received.some((r) => r.id === 77))
    await new Promise((r) => setTimeout(r, 20))
    expect(s.c.ws).toBe(ws)
    expect(s.f.toasts).toEqual([])
    s.c.cleanup()
  })

  it('cleanup stops every timer and closes the socket', async () => {
    const s = setup()
    await attached(s)
    expect(s.f.clock.pending).toBeGreaterThanOrEqual(6)
    s.c.cleanup()
    expect(s.f.clock.pending).toBe(0)
    expect(s.c.ws).toBeNull()
    await until(() => peer.received.length === 0 && true)
  })
})
