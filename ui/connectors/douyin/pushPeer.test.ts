// @vitest-environment node
// The connector against the loopback push peer over real TLS websockets.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { LiveRoomConnection, PUSH_USER_AGENT, pushUrl } from './LiveRoomConnection'
import { fakeDouyin, liveRoom, roomBoxes } from '../testing/fakes'
import { startPushPeer, standInSignature, type PushPeer } from '../testing/pushPeer'

let peer: PushPeer
beforeAll(async () => {
  peer = await startPushPeer('7312', '7400', 'TTWID-peer')
})
afterAll(() => peer?.stop())

const until = async (cond: () => boolean, ms = 20000) => {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((r) => setTimeout(r, 20))
  }
}

describe('the push channel against the push peer', () => {
  it('signs, acks 2^64-1, decodes the six kinds past bad frames, beats every 10 s and reconnects after 4001', async () => {
    const f = fakeDouyin({ sign: async (r, u) => standInSignature(r, u), connect: peer.connect, pushHost: async () => peer.host })
    const fetchedAt: number[] = []
    f.setHtml(async () => {
      fetchedAt.push(Date.now())
      return { room_info: liveRoom(), ttwid: 'TTWID-peer', unique_id: '7400' }
    })
    const b = roomBoxes()
    const c = new LiveRoomConnection(b.liveInfo, b.messageList, b.checkList, b.diamond, f.ports)
    await c.startListen('https://live.douyin.com/7312')
    expect(peer.events.filter((e) => e.event === 'reject')).toEqual([])
    await peer.waitFor((e) => e.event === 'connected' && e.n === 1)

    await until(() => b.messageList.value.some((m) => m.msg === 'after-bad'))
    expect(b.messageList.value.map((m) => [m.type, m.msg])).toEqual([
      ['chat', '你好主播'],
      ['gift', '送出玫瑰 x3个'],
      ['like', '为主播点赞了'],
      ['comein', '来了'],
      ['follow', '关注了主播'],
      ['chat', 'after-bad'],
    ])
    expect([b.diamond.value, b.liveInfo.value.totalLike, b.liveInfo.value.fans, b.liveInfo.value.customer]).toEqual([30, 12345, 4321, '678'])
    const ack = await peer.waitFor((e) => e.event === 'ack')
    expect(ack.hex).toBe('10ffffffffffffffffff013a0361636b')
    expect(peer.events.filter((e) => e.event === 'frame')).toEqual([])

    const first = await peer.waitFor((e) => e.event === 'heartbeat' && e.n === 1, 30000)
    const second = await peer.waitFor((e) => e.event === 'heartbeat' && e.n === 1 && e.at > first.at, 30000)
    expect(second.at - first.at).toBeGreaterThan(8000)
    expect(second.at - first.at).toBeLessThan(14000)

    await peer.control('/close', { code: 4001, reason: 'kicked' })
    await peer.waitFor((e) => e.event === 'connected' && e.n === 2, 40000)
    expect(fetchedAt).toHaveLength(2)
    expect(fetchedAt[1] - fetchedAt[0]).toBeGreaterThan(5500)
    c.cleanup()
    await peer.waitFor((e) => e.event === 'closed' && e.n === 2)
  }, 120000)

  it.each([
    ['a forged signature', 'forged', 'ttwid=TTWID-peer', PUSH_USER_AGENT],
    ['another cookie', null, 'ttwid=other', PUSH_USER_AGENT],
    ['another user agent', null, 'ttwid=TTWID-peer', 'curl/8'],
  ])('the peer refuses %s', async (_, sig, cookie, ua) => {
    const before = peer.events.filter((e) => e.event === 'reject').length
    const url = pushUrl(peer.host, '7312', '7400', sig ?? standInSignature('7312', '7400'))
    await expect(peer.connect(url, () => {}, { headers: [['cookie', cookie], ['user-agent', ua]] })).rejects.toMatch(/403/)
    await until(() => peer.events.filter((e) => e.event === 'reject').length === before + 1)
  })
})
