// Live-room message items and the live-info record, shared by both connectors: identifiers, the
// filter by the kinds the host picked, and the cap of the list.

/** A value the live-room page owns (a Vue ref or anything of that shape). */
export interface Box<T> {
  value: T
}

export type MessageKind = 'chat' | 'gift' | 'like' | 'follow' | 'comein' | 'system'

export interface LiveMessage {
  type: MessageKind | string
  id: string
  name: string
  msg: string
  /** milliseconds since the epoch */
  time: number
}

export interface LiveInfo {
  uid: string
  status: number
  title: string
  name: string
  roomId: string
  avatar: string
  fans: number
  customer: string | number
  totalLike: string | number
  signature: string
}

/** Cap of the non-system items of the list. */
export const MAX_MESSAGES = 100

/**
 * h = h * 31 + c over the UTF-16 code units in signed 32-bit arithmetic; the absolute value in
 * lower-case hex, at most its first 4 digits.
 */
export function simpleHash(text: string): string {
  let h = 0
  for (let i = 0; i < text.length; i++) h = ((h << 5) - h + text.charCodeAt(i)) | 0
  return Math.abs(h).toString(16).slice(0, 4)
}

export const UniqueIdGenerator = {
  /** "{ms}_{kind}_{hash(text)}_{hash(name) or 0000}"; equal events in one millisecond share an id. */
  generateContentBasedId(kind: string, text: string, name: string, now: number = Date.now()): string {
    return `${now}_${kind}_${simpleHash(text)}_${name ? simpleHash(name) : '0000'}`
  },
}

export function makeItem(type: MessageKind, name: string, msg: string, now: number): LiveMessage {
  return { type, id: UniqueIdGenerator.generateContentBasedId(type, msg, name, now), name, msg, time: now }
}

/** The fixed texts of the room events (data for the live engine, as the site's own wording). */
export const EVENT_TEXT = {
  comein: '来了',
  like: '为主播点赞了',
  follow: '关注了主播',
  gift: (name: string, count: number | string) => `送出${name} x${count}个`,
}

const GIFT_TEXT = /^送出([\s\S]*) x(\d+)个$/

/**
 * An item's text as the list shows it: the fixed event texts above in the page's language (the
 * item keeps the site's wording, which the live engine reads), every other text as it came.
 */
export function shownText(item: Pick<LiveMessage, 'type' | 'msg'>, t: (key: string) => string): string {
  const { type, msg } = item
  if ((type === 'comein' || type === 'like' || type === 'follow') && msg === EVENT_TEXT[type]) return t(`halvern.event.${type}`)
  if (type === 'gift') {
    const m = GIFT_TEXT.exec(msg)
    if (m) return t('halvern.event.gift').replace('{name}', () => m[1]).replace('{count}', () => m[2])
  }
  return msg
}

/**
 * Appends the item when its kind is picked (and scrolls the list), then keeps every system item
 * and the last MAX_MESSAGES others.
 */
export function pushMessage(
  list: Box<LiveMessage[]>,
  checkList: Box<string[]>,
  item: LiveMessage,
  scrollToBottom: () => void,
): void {
  pushMessages(list, checkList, [item], scrollToBottom)
}

/**
 * `pushMessage` for the items of one push frame at once: the items of the picked kinds are
 * appended in their order with one change of the list and one scroll. The list is replaced, never
 * changed in place, so that a shallow reference to it sees every change.
 */
export function pushMessages(
  list: Box<LiveMessage[]>,
  checkList: Box<string[]>,
  items: readonly LiveMessage[],
  scrollToBottom: () => void,
): void {
  const kinds = checkList.value
  const kept = items.filter((m) => kinds.includes(m.type))
  if (!kept.length) return
  list.value = capped(list.value.concat(kept))
  scrollToBottom()
}

/** Every system item (in its order) followed by the last MAX_MESSAGES others, when there are more. */
function capped(all: LiveMessage[]): LiveMessage[] {
  if (all.length <= MAX_MESSAGES) return all
  const system: LiveMessage[] = []
  const others: LiveMessage[] = []
  for (const m of all) (m.type === 'system' ? system : others).push(m)
  return others.length > MAX_MESSAGES ? system.concat(others.slice(-MAX_MESSAGES)) : all
}

let scrollPending = false

/**
 * Scrolls the element "liveMsg" (the page's message list) to its end, once per frame however
 * many messages arrive in it: each scroll forces a layout of the list.
 */
export function scrollLiveMsgToBottom(): void {
  if (typeof document === 'undefined' || scrollPending) return
  scrollPending = true
  const run = () => {
    scrollPending = false
    const el = document.getElementById('liveMsg')
    if (el) el.scrollTop = el.scrollHeight
  }
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run)
  else setTimeout(run, 16)
}
