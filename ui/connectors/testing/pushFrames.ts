// Frames as the push channel sends them, built with the page's own schemas.
import pako from 'pako'
import { douyin, Long } from '../douyin/schema'

export interface RoomMessage {
  method: string
  body: Record<string, unknown>
}

export const MAX_U64 = Long.fromString('18446744073709551615', true)

export function body(method: string, value: Record<string, unknown>): Uint8Array {
  const types: Record<string, protobuf.Type> = {
    WebcastChatMessage: douyin.ChatMessage,
    WebcastGiftMessage: douyin.GiftMessage,
    WebcastMemberMessage: douyin.MemberMessage,
    WebcastLikeMessage: douyin.LikeMessage,
    WebcastSocialMessage: douyin.SocialMessage,
    WebcastRoomUserSeqMessage: douyin.RoomUserSeqMessage,
  }
  const t = types[method]
  return t ? t.encode(t.fromObject(value)).finish() : new Uint8Array([1, 2, 3])
}

export function responseFrame(
  messages: RoomMessage[],
  { needAck = false, logId = Long.UZERO as Long | string, zlib = false } = {},
): Uint8Array {
  const response = douyin.Response.encode(
    douyin.Response.fromObject({
      messagesList: messages.map((m) => ({ method: m.method, payload: body(m.method, m.body) })),
      needAck,
    }),
  ).finish()
  const payload = zlib ? pako.deflate(response) : pako.gzip(response)
  return douyin.PushFrame.encode(douyin.PushFrame.fromObject({ logId, payloadType: 'msg', payload })).finish()
}

export const user = (nickName: string) => ({ id: '1001', nickName })

export function sixKinds(): RoomMessage[] {
  return [
    { method: 'WebcastChatMessage', body: { user: user('小明'), content: '你好主播' } },
    { method: 'WebcastGiftMessage', body: { user: user('小红'), repeatCount: '3', gift: { name: '玫瑰', diamondCount: 10 } } },
    { method: 'WebcastLikeMessage', body: { user: user('小刚'), count: '5', total: '12345' } },
    { method: 'WebcastMemberMessage', body: { user: user('小李'), memberCount: '88' } },
    { method: 'WebcastSocialMessage', body: { user: user('小王'), followCount: '4321' } },
    { method: 'WebcastRoomUserSeqMessage', body: { onlineUserForAnchor: '678' } },
  ]
}

export const hex = (b: Uint8Array | number[]) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(' ')
