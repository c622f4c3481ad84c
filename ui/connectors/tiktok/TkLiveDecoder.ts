// Decoding of the push frames that the TikTok live page receives, as DevTools hands them over
// (opcode and payload text): PushFrame → Response → the recognised room messages, each as a
// plain object with every field present (64-bit integers as decimal texts, enumerations as names,
// bytes as base64). Never throws: what does not decode gives no item. One decoder per connection:
// it keeps its gunzip stream.
import { tiktok } from './schema'
import { Gunzip } from './gunzip'

export type TkMessageType =
  | 'ChatMessage'
  | 'LikeMessage'
  | 'GiftMessage'
  | 'MemberMessage'
  | 'StreamStatusMessage'
  | 'RoomMessage'

export interface TkItem {
  type: TkMessageType
  payload: Record<string, any>
}

/** Tested in this order, as case-insensitive substrings of `Message.method`. */
const BODIES: [string, TkMessageType][] = [
  ['webcastchatmessage', 'ChatMessage'],
  ['webcastlikemessage', 'LikeMessage'],
  ['webcastgiftmessage', 'GiftMessage'],
  ['webcastmembermessage', 'MemberMessage'],
  ['streamstatus', 'StreamStatusMessage'],
  ['roommessage', 'RoomMessage'],
]

const TO_OBJECT: protobuf.IConversionOptions = {
  longs: String,
  enums: String,
  bytes: String,
  defaults: true,
  arrays: true,
  objects: true,
}

const B64 = (() => {
  const t = new Int16Array(128).fill(-1)
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
  for (let i = 0; i < abc.length; i++) t[abc.charCodeAt(i)] = i
  return t
})()

/** Standard base64 (padding optional) to bytes; throws on any other character or a bad length. */
export function base64Bytes(text: string): Uint8Array {
  let end = text.length
  while (end > 0 && text.charCodeAt(end - 1) === 61 /* = */ && text.length - end < 2) end--
  if (end % 4 === 1) throw new Error('not base64')
  const out = new Uint8Array(((end * 3) >> 2))
  let o = 0
  let acc = 0
  let bits = 0
  for (let i = 0; i < end; i++) {
    const c = text.charCodeAt(i)
    const v = c < 128 ? B64[c] : -1
    if (v < 0) throw new Error('not base64')
    acc = ((acc << 6) | v) & 0xffffff
    bits += 6
    if (bits >= 8) {
      bits -= 8
      out[o++] = (acc >> bits) & 0xff
    }
  }
  return out
}

const isGzip = (b: Uint8Array) => b.length > 2 && b[0] === 0x1f && b[1] === 0x8b

export function bodyType(method: string): TkMessageType | null {
  const m = method.toLowerCase()
  for (const [needle, type] of BODIES) if (m.includes(needle)) return type
  return null
}

/** One body as the plain object the connector reads; throws when it does not decode. */
export function decodeBody(type: TkMessageType, bytes: Uint8Array): Record<string, any> {
  const t = tiktok[type]
  return t.toObject(t.decode(bytes), TO_OBJECT)
}

export class TkLiveDecoder {
  private readonly inflater = new Gunzip()

  /** Gunzips bytes that start with the gzip signature; anything else (or a failed gunzip) as it is. */
  gunzipIfGzip(bytes: Uint8Array): Uint8Array {
    if (!isGzip(bytes)) return bytes
    try {
      return this.inflater.gunzip(bytes)
    } catch {
      return bytes
    }
  }

  /** A DevTools `webSocketFrameReceived` frame: opcode 2 (binary, base64) or 1 (text, tried as base64). */
  parseCdpWebSocketFrame(opcode: number, payloadText: string): TkItem[] {
    if (opcode !== 1 && opcode !== 2) return []
    let bytes: Uint8Array
    try {
      bytes = base64Bytes(String(payloadText ?? ''))
    } catch {
      return []
    }
    return this.decodePushFrame(bytes)
  }

  /** The items of one PushFrame's bytes. */
  decodePushFrame(bytes: Uint8Array): TkItem[] {
    let frame: any
    try {
      frame = tiktok.PushFrame.decode(this.gunzipIfGzip(bytes))
    } catch {
      return []
    }
    let payload: Uint8Array | string = frame.payload
    const items: TkItem[] = []
    try {
      if (typeof payload === 'string') payload = base64Bytes(payload)
      const response: any = tiktok.Response.decode(this.gunzipIfGzip(payload))
      for (const m of response.messagesList as { method: string; payload: Uint8Array }[]) {
        if (!m.payload || m.payload.length === 0) continue
        const type = bodyType(m.method)
        if (!type) continue
        try {
          items.push({ type, payload: decodeBody(type, m.payload) })
        } catch {
          // a body that does not decode is skipped
        }
      }
    } catch {
      // a Response that does not decode ends the frame
    }
    return items
  }
}
