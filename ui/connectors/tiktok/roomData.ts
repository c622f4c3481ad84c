// What the TikTok connector reads from the tab: the target to attach to, the room's record from
// the page's SIGI_STATE script, and the message items and statistics of decoded push messages.
import { EVENT_TEXT, makeItem, type LiveInfo, type LiveMessage } from '../messageItems'
import type { TkItem } from './TkLiveDecoder'

/** A debugging target as `get_chrome_pages` lists it. */
export interface ChromePage {
  id: string
  title: string
  type: string
  url: string
  webSocketDebuggerUrl: string | null
}

/** The sender's name of a message without a user or with an empty name. */
export const ANONYMOUS = '用户'

/**
 * The tab to attach to: the first whose address holds the room's host and path, else its host,
 * else its path, else the first; an address that does not parse takes the first.
 */
export function chooseTarget(pages: ChromePage[], address: string): ChromePage | undefined {
  let host: string
  let path: string
  try {
    const u = new URL(address)
    host = u.host
    path = u.pathname
  } catch {
    return pages[0]
  }
  const has = (p: ChromePage, s: string) => typeof p.url === 'string' && p.url.includes(s)
  return (
    pages.find((p) => has(p, host) && has(p, path)) ??
    pages.find((p) => has(p, host)) ??
    pages.find((p) => has(p, path)) ??
    pages[0]
  )
}

const SIGI_STATE = /<script[^>]*id="SIGI_STATE"[^>]*>([\s\S]*?)<\/script>/i

/** The parsed SIGI_STATE script of a page's HTML; null when there is none or it is no JSON. */
export function sigiState(rawHtml: unknown): any {
  if (typeof rawHtml !== 'string') return null
  const m = SIGI_STATE.exec(rawHtml)
  if (!m) return null
  try {
    return JSON.parse(m[1])
  } catch {
    return null
  }
}

export type RoomFields = Omit<LiveInfo, 'fans' | 'totalLike'>

/** The room's fields of a SIGI_STATE object; null without `LiveRoom`. */
export function roomFields(state: any, logo: string): RoomFields | null {
  if (!state || typeof state !== 'object' || !state.LiveRoom) return null
  const info = state.LiveRoom.liveRoomUserInfo ?? {}
  const user = info.user ?? {}
  const room = info.liveRoom ?? {}
  return {
    uid: user.secUid || user.uniqueId || '',
    status: user.status === 2 ? 1 : 0,
    title: room.title || '',
    name: user.nickname || '',
    roomId: user.roomId || '',
    avatar: logo,
    customer: room.liveRoomStats?.userCount || 0,
    signature: user.signature || '',
  }
}

/** An integer of a decimal text (or number); `fallback` when it is 0 or no number. */
function count(v: unknown, fallback: number): number {
  const n = parseInt(String(v ?? ''), 10)
  return Number.isFinite(n) && n !== 0 ? n : fallback
}

const nameOf = (p: any) => p?.user?.nickName || ANONYMOUS

/** What one decoded push message gives: an item (or none) and the statistics it updates. */
export function eventOf(
  item: TkItem,
  now: number,
): { item: LiveMessage | null; stats: Partial<Pick<LiveInfo, 'totalLike' | 'customer'>> } {
  const p = item.payload
  switch (item.type) {
    case 'ChatMessage':
      return { item: p.content ? makeItem('chat', nameOf(p), p.content, now) : null, stats: {} }
    case 'LikeMessage':
      return { item: makeItem('like', nameOf(p), EVENT_TEXT.like, now), stats: { totalLike: String(p.total ?? '0') } }
    case 'GiftMessage':
      return { item: makeItem('gift', nameOf(p), EVENT_TEXT.gift(p.gift?.name ?? '', count(p.repeatCount, 1)), now), stats: {} }
    case 'MemberMessage':
      return { item: makeItem('comein', nameOf(p), EVENT_TEXT.comein, now), stats: { customer: count(p.memberCount, 1) } }
    default:
      return { item: null, stats: {} }
  }
}
