import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { LiveRoomConnection, extractPartialData, pushUrl, PUSH_USER_AGENT } from './LiveRoomConnection'
import { fakeDouyin, liveRoom, roomBoxes } from '../testing/fakes'
import { MAX_U64, hex, responseFrame, sixKinds, user, type RoomMessage } from '../testing/pushFrames'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

const ROOM_URL = 'https://live.douyin.com/123456'

function setup(checkList?: string[]) {
  const f = fakeDouyin()
  f.setHtml({ room_info: liveRoom(), ttwid: 'TTWID1', unique_id: '7400' })
  const boxes = roomBoxes(checkList)
  const c = new LiveRoomConnection(boxes.liveInfo, boxes.messageList, boxes.checkList, boxes.diamond, f.ports)
  return { f, c, ...boxes }
}

async function connect(c: LiveRoomConnection, url = ROOM_URL) {
  const p = c.startListen(url)
  await vi.advanceTimersByTimeAsync(200)
  await p
}

const errors = (f: ReturnType<typeof fakeDouyin>) => f.toasts.filter((t) => t.kind === 'error').map((t) => t.text)
const fetches = (f: ReturnType<typeof fakeDouyin>) => f.calls.filter((c) => c.cmd === 'get_live_html').length

describe('connecting to a live room', () => {
  it('fills the card, starts the player and opens the signed push channel with its headers', async () => {
    const { f, c, liveInfo } = setup()
    await connect(c, `  ${ROOM_URL}  `)
    expect(f.calls).toEqual([{ cmd: 'get_live_html', args: { url: ROOM_URL } }])
    expect(f.stored.url).toBe(encodeURIComponent(ROOM_URL))
    expect(f.toasts).toEqual([{ kind: 'success', text: '连接成功，默认静音!' }])
    expect(liveInfo.value).toEqual({
      uid: '998', status: 2, title: '好物推荐', name: '主播小美', roomId: '7312', avatar: 'https://a.test/1.jpeg',
      fans: 0, customer: '1.2万', totalLike: '3.4万', signature: 'sig',
    })
    expect(f.players.map((p) => [p.kind, p.url])).toEqual([['hls', 'https://pull.test/a.m3u8']])
    expect(f.connections).toHaveLength(1)
    const ws = f.last()
    expect(ws.url).toBe(pushUrl('push.example.test', '7312', '7400', 'sig-7312-7400'))
    expect(ws.url).toBe(
      'wss://push.example.test/webcast/im/push/v2/?room_id=7312&compress=gzip&version_code=180800&webcast_sdk_version=1.0.14-beta.0' +
        '&live_id=1&did_rule=3&user_unique_id=7400&identity=audience&signature=sig-7312-7400&aid=6383&device_platform=web' +
        '&browser_language=zh-CN&browser_platform=Win32&browser_name=Mozilla&browser_version=5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29' +
        '+AppleWebKit%2F537.36+%28KHTML%2C+like+Gecko%29+Chrome%2F126.0.0.0+Safari%2F537.36+Edg%2F126.0.0.0',
    )
    expect(ws.options).toEqual({ writeBufferSize: 20000, headers: [['cookie', 'ttwid=TTWID1'], ['user-agent', PUSH_USER_AGENT]] })
    expect(c.socketClient?.isConnectionActive()).toBe(true)
  })

  it('sends the heartbeat every 10 s', async () => {
    const { f, c } = setup()
    await connect(c)
    await vi.advanceTimersByTimeAsync(9600)
    expect(f.last().binarySent()).toEqual([])
    await vi.advanceTimersByTimeAsync(10400)
    expect(f.last().binarySent().map(hex)).toEqual(['3a 02 68 62', '3a 02 68 62'])
  })

  it('tries the stream addresses in order (https), and opens the channel even when none plays', async () => {
    const { f, c } = setup()
    f.setPlayerMode('manual')
    const p = c.startListen(ROOM_URL)
    await vi.advanceTimersByTimeAsync(0)
    f.players[0].events.engineFail('HLS 播放失败')
    await vi.advanceTimersByTimeAsync(0)
    expect(f.players[0].destroyed).toBe(true)
    f.players[1].events.engineFail('FLV 播放失败')
    await vi.advanceTimersByTimeAsync(200)
    await p
    expect(f.players.map((x) => [x.kind, x.url])).toEqual([['hls', 'https://pull.test/a.m3u8'], ['flv', 'https://pull.test/a.flv']])
    expect(errors(f)).toEqual(['所有视频链接均不可用'])
    expect(f.connections).toHaveLength(1)
  })

  it('a player that never settles keeps the channel from opening', async () => {
    const { f, c } = setup()
    f.setPlayerMode('manual')
    void c.startListen(ROOM_URL)
    await vi.advanceTimersByTimeAsync(60000)
    expect(f.connections).toHaveLength(0)
    f.players[0].events.loadedData()
    await vi.advanceTimersByTimeAsync(200)
    expect(f.connections).toHaveLength(1)
  })

  it.each([
    ['status 0', JSON.stringify({ id_str: '99', status: 0, nickname: '主播', avatar_thumb: { url_list: ['a.jpg'] }, signature: 's' })],
    ['the anchor object (no status)', JSON.stringify({ id_str: '99', nickname: '主播', avatar_thumb: { url_list: ['a.jpg'] }, signature: 's' })],
  ])('an ended live (%s) shows the ended card and opens nothing', async (_, room) => {
    const { f, c, liveInfo } = setup()
    f.setHtml({ room_info: room, ttwid: 't', unique_id: '' })
    await connect(c)
    expect(f.toasts).toEqual([{ kind: 'success', text: '直播已结束!' }])
    expect(liveInfo.value).toEqual({
      uid: '99', status: 4, title: '已停播', name: '主播', roomId: '99', avatar: 'a.jpg', fans: 0, customer: 0, totalLike: 0, signature: 's',
    })
    expect(f.players).toEqual([])
    expect(f.connections).toEqual([])
  })

  it('a room text that is no JSON is salvaged field by field', async () => {
    const { f, c, liveInfo } = setup()
    f.setHtml({ room_info: '{"id_str":"7","status":2,"title":"t\\u00","owner":{"nickname":"n"', ttwid: 't', unique_id: 'u' })
    await connect(c)
    expect(liveInfo.value).toMatchObject({ roomId: '7', uid: '7', status: 2, title: 't\\u00', name: 'n', customer: '0', totalLike: '0' })
    expect(f.connections).toHaveLength(1)
  })

  it('extractPartialData takes the first match of each pattern', () => {
    const text =
      '{"id_str": "11", "status": 3,"title":"x","nickname":"nn","avatar_thumb":{"uri":"u","url_list":["p.jpg"]},' +
      '"user_count_str":"5","total_user_str":"6","signature":"","flv_pull_url":{"a":"b","default_resolution":"HD1"},"id_str":"12"'
    expect(extractPartialData(text)).toEqual({
      id_str: '11', status: 3, title: 'x', owner: { id_str: '11', nickname: 'nn', avatar_thumb: { url_list: ['p.jpg'] } },
      user_count_str: '5', stats: { total_user_str: '6' }, signature: '', stream_url: { flv_pull_url: { default_resolution: 'HD1' } },
    })
    expect(extractPartialData('nothing').owner.avatar_thumb.url_list).toEqual([])
  })

  it('a room without id_str shows "open live error" and opens nothing', async () => {
    const { f, c } = setup()
    f.setHtml({ room_info: '{"status":2}', ttwid: '', unique_id: '' })
    await connect(c)
    expect(errors(f)).toEqual(['open live error'])
    expect(f.connections).toEqual([])
    expect(c.reconnectAttempts).toBe(0)
  })

  it('an address of only spaces stores nothing and does nothing', async () => {
    const { f, c } = setup()
    await connect(c, '   ')
    expect(f.stored).toEqual({})
    expect(c.lastInputUrl).toBe('')
    expect(f.calls).toEqual([])
  })
})

describe('push messages', () => {
  it('acknowledges with the received logId and turns the six kinds into items and statistics', async () => {
    const { f, c, messageList, liveInfo, diamond } = setup()
    await connect(c)
    f.last().deliver({ type: 'Binary', data: responseFrame(sixKinds(), { needAck: true, logId: MAX_U64 }) })
    expect(f.last().binarySent().map(hex)).toEqual(['10 ff ff ff ff ff ff ff ff ff 01 3a 03 61 63 6b'])
    expect(messageList.value.map((m) => [m.type, m.name, m.msg])).toEqual([
      ['chat', '小明', '你好主播'],
      ['gift', '小红', '送出玫瑰 x3个'],
      ['like', '小刚', '为主播点赞了'],
      ['comein', '小李', '来了'],
      ['follow', '小王', '关注了主播'],
    ])
    expect(messageList.value[0].id).toMatch(/^\d+_chat_[0-9a-f]{1,4}_[0-9a-f]{1,4}$/)
    expect(diamond.value).toBe(30)
    expect([liveInfo.value.totalLike, liveInfo.value.fans, liveInfo.value.customer]).toEqual([12345, 4321, '678'])
  })

  it('statistics change for kinds that are not shown; a follow count of 0 leaves the fans', async () => {
    const { f, c, messageList, liveInfo, diamond } = setup(['chat', 'gift'])
    await connect(c)
    liveInfo.value.fans = 7
    f.last().deliver({
      type: 'Binary',
      data: responseFrame([
        { method: 'WebcastLikeMessage', body: { user: user('a'), total: '99' } },
        { method: 'WebcastSocialMessage', body: { user: user('b'), followCount: '0' } },
        { method: 'WebcastGiftMessage', body: { user: user('c'), repeatCount: '2', gift: { name: '火箭', diamondCount: 100 } } },
        { method: 'WebcastUnknownMessage', body: {} },
      ]),
    })
    expect(messageList.value.map((m) => m.msg)).toEqual(['送出火箭 x2个'])
    expect([liveInfo.value.totalLike, liveInfo.value.fans, diamond.value]).toEqual([99, 7, 200])
    expect(f.last().binarySent()).toEqual([])
  })

  it('malformed frames, bad gzip and cut protobufs are dropped; the next frame still counts', async () => {
    const { f, c, messageList } = setup()
    await connect(c)
    const good = responseFrame(sixKinds())
    for (const data of [new Uint8Array([0xff, 0xff, 0xff]), good.subarray(0, good.length - 9), new Uint8Array(), [1, 2, 3]])
      f.last().deliver({ type: 'Binary', data })
    f.last().deliver({ type: 'Ping', data: [] })
    expect(messageList.value).toEqual([])
    f.last().deliver({ type: 'Binary', data: Array.from(good) })
    expect(messageList.value).toHaveLength(5)
    await vi.advanceTimersByTimeAsync(7000)
    expect(fetches(f)).toBe(1)
  })

  it('the items of one frame join the list in one change and one scroll, in order, under the cap', async () => {
    let scrolls = 0
    const f = fakeDouyin({ scrollToBottom: () => scrolls++ })
    f.setHtml({ room_info: liveRoom(), ttwid: 'TTWID1', unique_id: '7400' })
    const boxes = roomBoxes(['chat'])
    const notice = { type: 'system', id: '1', name: '公屏信息', msg: '欢迎', time: 0 }
    let list = [notice]
    let changes = 0
    const messageList = {
      get value() {
        return list
      },
      set value(v) {
        changes++
        list = v
      },
    }
    const c = new LiveRoomConnection(boxes.liveInfo, messageList, boxes.checkList, boxes.diamond, f.ports)
    await connect(c)
    const chats: RoomMessage[] = Array.from({ length: 150 }, (_, i) => ({ method: 'WebcastChatMessage', body: { user: user('u'), content: `m${i}` } }))
    // a like between them: not a shown kind, so not listed
    chats.splice(40, 0, { method: 'WebcastLikeMessage', body: { user: user('a'), total: '5' } })
    f.last().deliver({ type: 'Binary', data: responseFrame(chats) })
    expect([changes, scrolls]).toEqual([1, 1])
    expect(list[0]).toBe(notice)
    expect(list.slice(1).map((m) => m.msg)).toEqual(Array.from({ length: 100 }, (_, i) => `m${i + 50}`))
    expect(boxes.liveInfo.value.totalLike).toBe(5)
    // a frame with nothing to show changes nothing
    f.last().deliver({ type: 'Binary', data: responseFrame([{ method: 'WebcastLikeMessage', body: { user: user('a'), total: '6' } }]) })
    expect([changes, scrolls]).toEqual([1, 1])
    // the next frame: its items after the others, the oldest chats give way
    f.last().deliver({
      type: 'Binary',
      data: responseFrame(['before', 'after'].map((content) => ({ method: 'WebcastChatMessage', body: { user: user('u'), content } }))),
    })
    expect(list.slice(-3).map((m) => m.msg)).toEqual(['m149', 'before', 'after'])
    expect(list[1].msg).toBe('m52')
    expect([changes, scrolls, list.length]).toEqual([2, 2, 101])
  })

  it('a failed ack is ignored', async () => {
    const { f, c, messageList } = setup()
    await connect(c)
    f.last().failSends = true
    f.last().deliver({ type: 'Binary', data: responseFrame(sixKinds(), { needAck: true, logId: '5' }) })
    await vi.advanceTimersByTimeAsync(0)
    expect(messageList.value).toHaveLength(5)
  })
})

describe('reconnection', () => {
  it.each([
    ['a text message', { type: 'Text', data: 'bye' }],
    ['a close with code and reason', { type: 'Close', data: { code: 4001, reason: 'kicked' } }],
    ['an abnormal end', { type: 'Close', data: { code: 1006, reason: '' } }],
  ] as const)('%s closes the channel and fetches the room again 6 s later', async (_, msg) => {
    const { f, c } = setup()
    await connect(c)
    f.last().deliver(msg)
    expect(f.last().sent.at(-1)).toEqual({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
    expect(c.isReconnecting).toBe(true)
    await vi.advanceTimersByTimeAsync(5900)
    expect(fetches(f)).toBe(1)
    await vi.advanceTimersByTimeAsync(300)
    expect(fetches(f)).toBe(2)
    await vi.advanceTimersByTimeAsync(300)
    expect(f.connections).toHaveLength(2)
    expect(c.reconnectAttempts).toBe(0)
  })

  it('five failures in a row are retried; the sixth schedules nothing; "online" starts one more', async () => {
    const { f, c } = setup()
    f.setHtml(async () => {
      throw 'This failed!'
    })
    await connect(c)
    for (let i = 0; i < 7; i++) await vi.advanceTimersByTimeAsync(6000)
    expect(fetches(f)).toBe(6)
    expect(errors(f)).toEqual(Array(6).fill('连接直播间失败'))
    expect(c.reconnectAttempts).toBe(5)
    f.online.forEach((fn) => fn())
    await vi.advanceTimersByTimeAsync(100)
    expect(fetches(f)).toBe(7)
  })

  it('a channel that does not open within 3 s fails the attempt', async () => {
    const { f, c } = setup()
    f.setRefuseConnect(true)
    const p = c.startListen(ROOM_URL)
    await vi.advanceTimersByTimeAsync(2900)
    expect(errors(f)).toEqual([])
    await vi.advanceTimersByTimeAsync(200)
    await p
    expect(errors(f)).toEqual(['连接直播间失败'])
    expect(c.socketClient).toBe(null)
    expect(c.isReconnecting).toBe(true)
  })

  it('a failing signer fails the attempt', async () => {
    const { f, c } = setup()
    f.ports.sign = async () => {
      throw 'frontierSign is not available'
    }
    await connect(c)
    expect(errors(f)).toEqual(['连接直播间失败'])
    expect(f.connections).toEqual([])
  })

  it('a player error reconnects; its loadeddata resets the count', async () => {
    const { f, c } = setup()
    f.setPlayerMode('manual')
    void c.startListen(ROOM_URL)
    await vi.advanceTimersByTimeAsync(0)
    f.players[0].events.widgetError('decode')
    expect(c.reconnectAttempts).toBe(1)
    await vi.advanceTimersByTimeAsync(6000)
    expect(fetches(f)).toBe(2)
    await vi.advanceTimersByTimeAsync(0)
    f.players.at(-1)!.events.loadedData()
    expect(c.reconnectAttempts).toBe(0)
  })

  it('after the host disconnects nothing reconnects: not a late close, a player error, or one already scheduled', async () => {
    const { f, c } = setup()
    await connect(c)
    const ws = f.last()
    ws.deliver({ type: 'Text', data: 'x' })
    c.cleanup()
    ws.deliver({ type: 'Close', data: { code: 1006, reason: '' } })
    f.players[0].events.widgetError('late')
    await vi.advanceTimersByTimeAsync(20000)
    expect(fetches(f)).toBe(1)
    expect(c.socketClient).toBe(null)
    expect(f.players.every((p) => p.destroyed)).toBe(true)
  })

  it('a disconnect during a connect stops that attempt before it opens a channel', async () => {
    const { f, c } = setup()
    let release!: () => void
    f.setHtml(() => new Promise((r) => (release = () => r({ room_info: liveRoom(), ttwid: 't', unique_id: 'u' }))))
    const p = c.startListen(ROOM_URL)
    await vi.advanceTimersByTimeAsync(0)
    c.cleanup()
    release()
    await vi.advanceTimersByTimeAsync(5000)
    await p
    expect(f.connections).toEqual([])
    expect(c.manualDisconnect).toBe(true)
  })
})
