// Page decode cost per push frame: the connector's whole handling of a frame (decode, inflate,
// ack, routing, items, statistics) against bare protobufjs decoding of the same frames in Node
// (PushFrame, Response and the six bodies, inflated with Node's native zlib, and with pako's
// defaults as a page without native zlib would).
//   cd ui && npx vite-node ../bench/douyin/decode.bench.ts [frames]
import zlib from 'node:zlib'
import pako from 'pako'
import { performance } from 'node:perf_hooks'
import { LiveRoomConnection } from '@/connectors/douyin/LiveRoomConnection'
import { douyin } from '@/connectors/douyin/schema'
import { fakeDouyin, roomBoxes } from '@/connectors/testing/fakes'
import { MAX_U64, responseFrame, sixKinds } from '@/connectors/testing/pushFrames'

const N = Number(process.argv[2] ?? 20000)
const frames = Array.from({ length: 64 }, (_, i) =>
  responseFrame(
    sixKinds().map((m) => (m.method === 'WebcastChatMessage' ? { ...m, body: { ...m.body, content: `弹幕 ${i}` } } : m)),
    { needAck: i % 2 === 0, logId: MAX_U64 },
  ),
)
const bodies: Record<string, protobuf.Type> = {
  WebcastChatMessage: douyin.ChatMessage,
  WebcastGiftMessage: douyin.GiftMessage,
  WebcastMemberMessage: douyin.MemberMessage,
  WebcastLikeMessage: douyin.LikeMessage,
  WebcastSocialMessage: douyin.SocialMessage,
  WebcastRoomUserSeqMessage: douyin.RoomUserSeqMessage,
}

function bareWith(inflate: (b: Uint8Array) => Uint8Array) {
  return (bytes: Uint8Array): number => {
  const f = douyin.PushFrame.decode(bytes) as any
  const r = douyin.Response.decode(inflate(f.payload)) as any
  let n = 0
  for (const m of r.messagesList) if (bodies[m.method]) (bodies[m.method].decode(m.payload), n++)
  return n
  }
}
const bare = bareWith((b) => zlib.gunzipSync(b))
const barePako = bareWith((b) => pako.inflate(b))

const f = fakeDouyin()
const b = roomBoxes()
const c = new LiveRoomConnection(b.liveInfo, b.messageList, b.checkList, b.diamond, f.ports)
;(c as any).socketClient = { isConnectionActive: () => true, send: async () => {} }
const page = (bytes: Uint8Array) => c.onMessage({ type: 'Binary', data: bytes })

function time(fn: (b: Uint8Array) => unknown): number {
  for (let i = 0; i < 2000; i++) fn(frames[i % frames.length])
  const t0 = performance.now()
  for (let i = 0; i < N; i++) fn(frames[i % frames.length])
  return ((performance.now() - t0) * 1000) / N
}

const rounds = 7
const pageUs: number[] = []
const bareUs: number[] = []
const barePakoUs: number[] = []
for (let r = 0; r < rounds; r++) {
  bareUs.push(time(bare))
  barePakoUs.push(time(barePako))
  pageUs.push(time(page))
}
const med = (a: number[]) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)]
console.log(JSON.stringify({ frames: N, frameBytes: frames[0].length, messagesPerFrame: 6, pageUsPerFrame: +med(pageUs).toFixed(2), bareZlibUsPerFrame: +med(bareUs).toFixed(2), barePakoUsPerFrame: +med(barePakoUs).toFixed(2), ratioToBareZlib: +(med(pageUs) / med(bareUs)).toFixed(2), ratioToBarePako: +(med(pageUs) / med(barePakoUs)).toFixed(2), items: b.messageList.value.length }))
