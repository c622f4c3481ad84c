import { describe, expect, it } from 'vitest'
import pako from 'pako'
import { douyin, Long } from './schema'
import { decodeBody, decodeFrame, decodeResponse, encodeAck, encodeHeartbeat, inflatePayload, toNumber } from './frames'
import { MAX_U64, body, hex, responseFrame, sixKinds } from '../testing/pushFrames'

describe('frames the page sends', () => {
  it('the heartbeat is a frame with only payloadType "hb"', () => {
    expect(hex(encodeHeartbeat())).toBe('3a 02 68 62')
  })

  it('the ack carries the received logId bit for bit, 2^64-1 included', () => {
    const received = decodeFrame(responseFrame([], { needAck: true, logId: MAX_U64 }))
    expect(received.logId.toString()).toBe('18446744073709551615')
    expect(hex(encodeAck(received.logId))).toBe('10 ff ff ff ff ff ff ff ff ff 01 3a 03 61 63 6b')
  })

  it.each([
    ['1', '10 01 3a 03 61 63 6b'],
    ['9223372036854775808', '10 80 80 80 80 80 80 80 80 80 01 3a 03 61 63 6b'],
  ])('ack of logId %s', (logId, bytes) => {
    const frame = decodeFrame(responseFrame([], { logId }))
    expect(hex(encodeAck(frame.logId))).toBe(bytes)
  })
})

describe('decoding a received frame', () => {
  it('inflates a gzip or zlib payload into the Response with its messages', () => {
    for (const zlib of [false, true]) {
      const frame = decodeFrame(responseFrame(sixKinds(), { needAck: true, zlib }))
      const r = decodeResponse(inflatePayload(frame.payload))
      expect(r.needAck).toBe(true)
      expect(r.messagesList.map((m) => m.method)).toEqual(sixKinds().map((m) => m.method))
      const gift = decodeBody.gift(r.messagesList[1].payload)
      expect([gift.user?.nickName, toNumber(gift.repeatCount), gift.gift?.name, gift.gift?.diamondCount]).toEqual(['小红', 3, '玫瑰', 10])
      expect(decodeBody.seq(r.messagesList[5].payload).onlineUserForAnchor).toBe('678')
    }
  })

  it('a Response without needAck or messages reads false and an empty list', () => {
    const r = decodeResponse(douyin.Response.encode({ cursor: 'c' }).finish())
    expect(r.needAck).toBe(false)
    expect(r.messagesList).toEqual([])
  })

  it('unknown field numbers are skipped', () => {
    const chat = body('WebcastChatMessage', { content: 'hi', user: { nickName: 'n' } })
    // field 99 (varint 7) and field 100 (bytes "xyz") appended
    const extra = new Uint8Array([0x98, 0x06, 0x07, 0xa2, 0x06, 0x03, 0x78, 0x79, 0x7a])
    const m = decodeBody.chat(new Uint8Array([...chat, ...extra]))
    expect([m.content, m.user?.nickName]).toEqual(['hi', 'n'])
  })

  it.each([
    ['garbage bytes', () => decodeFrame(new Uint8Array([0xff, 0xff, 0xff, 0xff, 0x0f, 0x42]))],
    ['a cut frame', () => decodeFrame(responseFrame(sixKinds()).subarray(0, 40))],
    ['bad gzip', () => inflatePayload(new Uint8Array([0x1f, 0x8b, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9]))],
    ['an empty payload', () => inflatePayload(new Uint8Array())],
    ['a cut Response', () => {
      const r = douyin.Response.encode(douyin.Response.fromObject({ messagesList: [{ method: 'WebcastChatMessage', payload: body('WebcastChatMessage', { content: 'x'.repeat(50) }) }] })).finish()
      decodeResponse(inflatePayload(pako.gzip(r.subarray(0, r.length - 5))))
    }],
  ])('%s fails to decode', (_, run) => {
    expect(run).toThrow()
  })

  it('64-bit counters read as numbers', () => {
    expect(toNumber(Long.fromString('12345', true))).toBe(12345)
    expect(toNumber(7)).toBe(7)
    expect(toNumber(undefined)).toBe(0)
  })
})
