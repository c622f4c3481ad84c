import { describe, expect, it } from 'vitest'
import pako from 'pako'
import { createRequire } from 'node:module'
import { TkLiveDecoder, base64Bytes, bodyType } from './TkLiveDecoder'
import { Gunzip } from './gunzip'
import { tiktok } from './schema'

const peer = createRequire(import.meta.url)('../../../tests/peers/tiktok/frames.js')
const b64 = (b: Uint8Array) => Buffer.from(b).toString('base64')
const decoder = new TkLiveDecoder()
const parse = (bytes: Uint8Array, opcode = 2) => decoder.parseCdpWebSocketFrame(opcode, b64(bytes))

describe('parseCdpWebSocketFrame', () => {
  it('decodes the six recognised kinds of a frame, in order', () => {
    const items = parse(peer.pushFrame(peer.roomKinds()))
    expect(items.map((i) => i.type)).toEqual([
      'ChatMessage', 'LikeMessage', 'GiftMessage', 'MemberMessage', 'StreamStatusMessage', 'RoomMessage',
    ])
    const [chat, like, gift, member, status] = items.map((i) => i.payload)
    expect([chat.user.nickName, chat.content]).toEqual(['Alice', 'hello'])
    expect([like.user.nickName, like.total, like.count]).toEqual(['Bob', '12345', '5'])
    expect([gift.user.nickName, gift.gift.name, gift.repeatCount]).toEqual(['Carol', 'Rose', '3'])
    expect([member.user.nickName, member.memberCount]).toEqual(['Dave', '88'])
    expect(status.streams).toEqual([
      { streamId: '9', preStatus: 'STREAM_STATUS_TYPE_UNKNOWN', curStatus: 'STREAM_STATUS_TYPE_LIVING', changeTimestamp: '0' },
    ])
  })

  it.each([
    ['gzipped payload', { gzip: true }],
    ['plain payload', { gzip: false }],
    ['gzipped frame and payload', { gzip: true, outerGzip: true }],
    ['gzipped frame, plain payload', { gzip: false, outerGzip: true }],
  ])('%s', (_name, opts) => {
    const items = parse(peer.pushFrame(peer.roomKinds(), opts))
    expect(items.map((i) => i.type)).toHaveLength(6)
    expect(items[0].payload.content).toBe('hello')
  })

  it('opcode 1 is tried as base64; other opcodes and non-base64 text give nothing', () => {
    const frame = peer.pushFrame(peer.roomKinds().slice(0, 1))
    expect(parse(frame, 1)).toHaveLength(1)
    expect(decoder.parseCdpWebSocketFrame(1, '{"type":"ping"}')).toEqual([])
    expect(decoder.parseCdpWebSocketFrame(2, '%%%')).toEqual([])
    expect(parse(frame, 8)).toEqual([])
    expect(parse(frame, 9)).toEqual([])
  })

  it.each([
    ['garbage', Uint8Array.from([0xff, 0xff, 0xff, 0xff, 0x0f, 0x42])],
    ['a gzip signature over garbage', Uint8Array.from([0x1f, 0x8b, 8, 0, 1, 2, 3, 4, 5, 6, 7])],
    ['empty', new Uint8Array(0)],
  ])('bytes that are no PushFrame (%s) give no items', (_name, bytes) => {
    expect(parse(bytes)).toEqual([])
  })

  it('a truncated Response ends the frame; an undecodable body is skipped, the others stay', () => {
    const response = peer.responseBytes(peer.roomKinds())
    const cut = tiktok.PushFrame.encode({ payload: pako.gzip(response.subarray(0, response.length - 3)) }).finish()
    expect(parse(cut)).toEqual([])

    const like = peer.roomKinds()[1]
    const frame = tiktok.PushFrame.encode({
      payload: pako.gzip(
        tiktok.Response.encode({
          messagesList: [
            { method: 'WebcastChatMessage', payload: Uint8Array.from([0x0a, 0xff, 0xff, 0xff]) },
            { method: 'WebcastLikeMessage', payload: peer.encodeBody(like.method, like.body) },
            { method: 'WebcastGiftMessage', payload: new Uint8Array(0) },
            { method: 'WebcastSocialMessage', payload: Uint8Array.from([8, 1]) },
          ],
        }).finish(),
      ),
    }).finish()
    expect(parse(frame).map((i) => i.type)).toEqual(['LikeMessage'])
  })

  it('unknown field numbers in any message are skipped', () => {
    const chat = peer.encodeBody('WebcastChatMessage', { content: 'hi', user: { nickName: 'Eve' } })
    // field 99 (varint), field 100 (length-delimited) at the end of the body and of the frame
    const extra = Uint8Array.from([0x98, 0x06, 0x2a, 0xa2, 0x06, 0x02, 0x01, 0x02])
    const body = Uint8Array.from([...chat, ...extra])
    const frame = tiktok.PushFrame.encode({
      payload: tiktok.Response.encode({ messagesList: [{ method: 'WebcastChatMessage', payload: body }] }).finish(),
    }).finish()
    const items = parse(Uint8Array.from([...frame, ...extra]))
    expect(items.map((i) => [i.payload.user.nickName, i.payload.content])).toEqual([['Eve', 'hi']])
  })
})

describe('method to body', () => {
  it.each([
    ['WebcastChatMessage', 'ChatMessage'],
    ['webcastchatmessage', 'ChatMessage'],
    ['X.WEBCASTGIFTMESSAGE.v2', 'GiftMessage'],
    ['WebcastLikeMessage', 'LikeMessage'],
    ['WebcastMemberMessage', 'MemberMessage'],
    ['WebcastStreamStatusMessage', 'StreamStatusMessage'],
    ['WebcastRoomMessage', 'RoomMessage'],
    // "StreamStatus" is tested before "RoomMessage"
    ['RoomMessageStreamStatus', 'StreamStatusMessage'],
    ['WebcastRoomUserSeqMessage', null],
    ['WebcastSocialMessage', null],
    ['', null],
  ])('%j → %s', (method, type) => {
    expect(bodyType(method)).toBe(type)
  })
})

describe('plain objects', () => {
  const one = (method: string, body: Record<string, unknown>) =>
    parse(peer.pushFrame([{ method, body }]))[0].payload

  it('a GiftMessage without field 5 reads repeatCount "0"; absent messages are null, lists empty', () => {
    const gift = one('WebcastGiftMessage', { gift: { name: 'Rose' } })
    expect(gift.repeatCount).toBe('0')
    expect(gift.user).toBeNull()
    expect(gift.common).toBeNull()
    expect(gift.lynxExtra).toEqual([])
    expect(gift.version).toBe('GIFT_MESSAGE_VERSION_0')
    expect(gift.linkmicGiftExpressionStrategy).toBe('ControlV1')
    expect(gift.gift).toMatchObject({ name: 'Rose', diamondCount: 0, id: '0', image: null, combo: false })
  })

  it('a ChatMessage without a user yields user null, every other field with its default', () => {
    const chat = one('WebcastChatMessage', { content: 'x' })
    expect(chat).toEqual({
      common: null, user: null, content: 'x', visibleToSender: false, backgroundImage: null, fullScreenTextColor: '',
      backgroundImageV2: null, publicAreaCommon: null, giftImage: null, agreeMsgId: '0', lang: '', eventTime: '0',
      sendReview: false, fromIntercom: false, chatTagsList: [], chatBy: '',
    })
  })

  it('64-bit integers keep every digit as decimal text; maps, enums and the common block', () => {
    const member = one('WebcastMemberMessage', {
      memberCount: '9223372036854775807',
      userId: '-5',
      adminPermissions: { 3: 4 },
      hitAbStatus: 'HIT_AB_STATUS_ENTER_FROM_REPOST_NEW_TEXT',
      user: { id: '18446744073709551615', nickName: 'Zed', fanTicketCount: '1', idStr: '42', ageRange: 2 },
      common: { method: 'WebcastMemberMessage', msgId: '7310000000000000001', dispatchStrategy: 1, filterMsgTags: ['a'] },
    })
    expect(member.memberCount).toBe('9223372036854775807')
    expect(member.userId).toBe('-5')
    expect(member.adminPermissions).toEqual({ 3: 4 })
    expect(member.hitAbStatus).toBe('HIT_AB_STATUS_ENTER_FROM_REPOST_NEW_TEXT')
    expect(member.user).toMatchObject({ id: '18446744073709551615', nickName: 'Zed', fanTicketCount: '1', idStr: '42', ageRange: 2, avatarThumb: null, badgeImageList: [] })
    expect(member.common).toMatchObject({
      method: 'WebcastMemberMessage', msgId: '7310000000000000001', roomId: '0', dispatchStrategy: 'IM_DISPATCH_STRATEGY_BYPASS_DISPATCH_QUEUE',
      filterMsgTags: ['a'], sei: null,
    })
    expect(member.operator).toBeNull()
  })

  it('a RoomMessage keeps the field names as written', () => {
    expect(Object.keys(one('WebcastRoomMessage', { content: 'w' }))).toEqual([
      'common', 'content', 'supprotLandscape', 'source', 'icon', 'scene', 'isWelcome', 'publicAreaCommon',
      'showDurationMs', 'subScene', 'schema', 'signature', 'signatureVersion',
    ])
  })
})

describe('gzip by its two header bytes', () => {
  it.each([
    ['gzip', pako.gzip(Uint8Array.from([1, 2, 3])), [1, 2, 3]],
    ['zlib is not gzip', pako.deflate(Uint8Array.from([1, 2, 3])), null],
    ['two bytes only', Uint8Array.from([0x1f, 0x8b]), null],
    ['broken gzip is kept', Uint8Array.from([0x1f, 0x8b, 0, 0, 0]), null],
    ['truncated gzip is kept', pako.gzip(Uint8Array.from([1, 2, 3])).subarray(0, 12), null],
  ])('%s', (_name, input, want) => {
    const out = new TkLiveDecoder().gunzipIfGzip(input)
    expect(Array.from(out)).toEqual(want ?? Array.from(input))
  })

  it('one stream serves frames of any size in turn, and refuses output past its limit', () => {
    const g = new Gunzip(1 << 20)
    const big = Uint8Array.from({ length: 300_000 }, (_, i) => (i * 7919) % 251)
    for (const data of [Uint8Array.from([9]), big, new Uint8Array(0), Uint8Array.from([4, 5])]) {
      expect(Buffer.from(g.gunzip(pako.gzip(data))).equals(Buffer.from(data))).toBe(true)
    }
    expect(() => g.gunzip(pako.gzip(new Uint8Array(2 << 20)))).toThrow('too large')
    expect(() => g.gunzip(pako.gzip(big).subarray(0, 100))).toThrow()
    expect(Array.from(g.gunzip(pako.gzip(Uint8Array.from([1, 2]))))).toEqual([1, 2])
  })
})

describe('base64', () => {
  it.each([
    ['', []],
    ['AQ==', [1]],
    ['AQ', [1]],
    ['AQI=', [1, 2]],
    ['AQID', [1, 2, 3]],
    ['+/8=', [251, 255]],
  ])('%j', (text, bytes) => {
    expect(Array.from(base64Bytes(text))).toEqual(bytes)
  })

  it.each(['A', 'AQ=I', 'AQ\u00e9=', '{"a":1}', 'AQ-_', 'A B='])('%j is refused', (text) => {
    expect(() => base64Bytes(text)).toThrow()
  })

  it('agrees with Node on random bytes of every length mod 3', () => {
    for (let n = 0; n < 40; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + n) & 0xff)
      expect(Array.from(base64Bytes(b64(bytes)))).toEqual(Array.from(bytes))
    }
  })
})
