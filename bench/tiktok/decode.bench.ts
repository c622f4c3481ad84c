// Page decode cost per TikTok push frame as DevTools reports it (base64 text): TkLiveDecoder's
// whole decoding down to plain objects, against bare protobufjs decoding of the same frames in
// Node (base64 and gunzip by Node's native code, PushFrame, Response and the recognised bodies).
//   cd ui && npx vite-node ../bench/tiktok/decode.bench.ts [frames]
import zlib from 'node:zlib'
import { createRequire } from 'node:module'
import { performance } from 'node:perf_hooks'
import { TkLiveDecoder } from '@/connectors/tiktok/TkLiveDecoder'
import { tiktok } from '@/connectors/tiktok/schema'

const peer = createRequire(import.meta.url)('../../tests/peers/tiktok/frames.js')
const N = Number(process.argv[2] ?? 20000)
const frames: string[] = Array.from({ length: 64 }, (_, i) =>
  Buffer.from(peer.pushFrame(peer.roomKinds(` ${i}`))).toString('base64'),
)
const bodies: Record<string, protobuf.Type> = {
  WebcastChatMessage: tiktok.ChatMessage,
  WebcastLikeMessage: tiktok.LikeMessage,
  WebcastGiftMessage: tiktok.GiftMessage,
  WebcastMemberMessage: tiktok.MemberMessage,
  WebcastStreamStatusMessage: tiktok.StreamStatusMessage,
  WebcastRoomMessage: tiktok.RoomMessage,
}

function bare(text: string): number {
  const f = tiktok.PushFrame.decode(Buffer.from(text, 'base64')) as any
  const r = tiktok.Response.decode(zlib.gunzipSync(f.payload)) as any
  let n = 0
  for (const m of r.messagesList) if (bodies[m.method]) (bodies[m.method].decode(m.payload), n++)
  return n
}
const decoder = new TkLiveDecoder()
const page = (text: string) => decoder.parseCdpWebSocketFrame(2, text).length

function time(fn: (t: string) => number): number {
  for (let i = 0; i < 2000; i++) fn(frames[i % frames.length])
  const t0 = performance.now()
  for (let i = 0; i < N; i++) fn(frames[i % frames.length])
  return ((performance.now() - t0) * 1000) / N
}

if (page(frames[0]) !== 6 || bare(frames[0]) !== 6) throw new Error('frames do not decode')
const rounds = 11
const pageUs: number[] = []
const bareUs: number[] = []
for (let r = 0; r < rounds; r++) {
  bareUs.push(time(bare))
  pageUs.push(time(page))
}
const med = (a: number[]) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)]
// the fastest round of each: the least disturbed by other work on the machine
const min = (a: number[]) => Math.min(...a)
console.log(JSON.stringify({
  frames: N, base64Chars: frames[0].length, messagesPerFrame: 6,
  pageUsPerFrame: +med(pageUs).toFixed(2), bareUsPerFrame: +med(bareUs).toFixed(2),
  ratio: +(med(pageUs) / med(bareUs)).toFixed(2),
  ratioOfFastest: +(min(pageUs) / min(bareUs)).toFixed(2),
}))
