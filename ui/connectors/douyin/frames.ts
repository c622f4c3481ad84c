// Push-channel frames: the two frames the page sends (heartbeat, acknowledgement) and the decoding
// of a received frame down to its room messages. Every decode throws on malformed bytes.
import pako from 'pako'
import { douyin, Long } from './schema'

export interface User {
  nickName: string
}
export interface PushFrame {
  logId: Long
  payload: Uint8Array
  payloadType: string
}
export interface Message {
  method: string
  payload: Uint8Array
}
export interface Response {
  messagesList: Message[]
  needAck: boolean
}
export interface ChatMessage {
  user?: User
  content: string
}
export interface GiftMessage {
  user?: User
  repeatCount: Long
  gift?: { name: string; diamondCount: number }
}
export interface MemberMessage {
  user?: User
}
export interface LikeMessage {
  user?: User
  total: Long
}
export interface SocialMessage {
  user?: User
  followCount: Long
}
export interface RoomUserSeqMessage {
  onlineUserForAnchor: string
}

/** The heartbeat: a frame with only `payloadType` "hb". */
export function encodeHeartbeat(): Uint8Array {
  return douyin.PushFrame.encode(douyin.PushFrame.create({ payloadType: 'hb' })).finish()
}

/** The acknowledgement of a frame: `payloadType` "ack" and the frame's `logId`, bit for bit. */
export function encodeAck(logId: Long | number | string): Uint8Array {
  return douyin.PushFrame.encode(douyin.PushFrame.create({ payloadType: 'ack', logId })).finish()
}

export function decodeFrame(bytes: Uint8Array): PushFrame {
  return douyin.PushFrame.decode(bytes) as unknown as PushFrame
}

/**
 * Inflates a frame's payload: gzip (by its header) or a zlib stream. Payloads are small: a 16 kB
 * output chunk (pako's default is 64 kB, allocated for every frame) costs far less per frame.
 */
export function inflatePayload(payload: Uint8Array): Uint8Array {
  if (!payload || payload.length === 0) throw new Error('empty payload')
  const inflator = new pako.Inflate({ chunkSize: 16384 })
  inflator.push(payload, true)
  if (inflator.err || !(inflator.result instanceof Uint8Array)) throw new Error(inflator.msg || 'inflate failed')
  return inflator.result
}

export function decodeResponse(bytes: Uint8Array): Response {
  return douyin.Response.decode(bytes) as unknown as Response
}

export const decodeBody = {
  chat: (b: Uint8Array) => douyin.ChatMessage.decode(b) as unknown as ChatMessage,
  gift: (b: Uint8Array) => douyin.GiftMessage.decode(b) as unknown as GiftMessage,
  member: (b: Uint8Array) => douyin.MemberMessage.decode(b) as unknown as MemberMessage,
  like: (b: Uint8Array) => douyin.LikeMessage.decode(b) as unknown as LikeMessage,
  social: (b: Uint8Array) => douyin.SocialMessage.decode(b) as unknown as SocialMessage,
  seq: (b: Uint8Array) => douyin.RoomUserSeqMessage.decode(b) as unknown as RoomUserSeqMessage,
}

/** A 64-bit counter as a number (Long, or a plain number when it was small). */
export function toNumber(v: Long | number | null | undefined): number {
  if (v == null) return 0
  return typeof v === 'number' ? v : Long.fromValue(v).toNumber()
}
