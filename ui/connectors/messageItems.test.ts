import { describe, expect, it } from 'vitest'
import { EVENT_TEXT, MAX_MESSAGES, UniqueIdGenerator, makeItem, pushMessage, scrollLiveMsgToBottom, shownText, simpleHash, type LiveMessage } from './messageItems'
import { messages } from '@/base/i18n'

describe('identifiers', () => {
  it.each([
    ['', '0'],
    ['a', '61'],
    ['ab', 'c21'],
    ['你好主播', Math.abs(((((0x4f60 * 31 + 0x597d) | 0) * 31 + 0x4e3b) | 0) * 31 + 0x64ad | 0).toString(16).slice(0, 4)],
    // wraps past 2^31: the absolute value of the signed 32-bit hash, first 4 hex digits
    ['zzzzzzzzzzzz', (() => { let h = 0; for (const c of 'zzzzzzzzzzzz') h = (h * 31 + c.charCodeAt(0)) | 0; return Math.abs(h).toString(16).slice(0, 4) })()],
  ])('simpleHash(%j) is %s', (text, hash) => {
    expect(simpleHash(text)).toBe(hash)
  })

  it('a text whose signed hash is -2^31 gives 8000 (the absolute value without overflow)', () => {
    // 2325 * 31^4 + 9 * 31^3 + 30 * 31^2 + 12 * 31 + 2 = 2^31
    expect(simpleHash(String.fromCharCode(2325, 9, 30, 12, 2))).toBe('8000')
  })

  it('ids are time, kind, text hash and name hash ("0000" for no name)', () => {
    expect(UniqueIdGenerator.generateContentBasedId('chat', 'hi', 'n', 1700000000123)).toBe(`1700000000123_chat_${simpleHash('hi')}_${simpleHash('n')}`)
    expect(UniqueIdGenerator.generateContentBasedId('like', '为主播点赞了', '', 5)).toBe(`5_like_${simpleHash('为主播点赞了')}_0000`)
  })
})

describe('the message list', () => {
  const item = (type: string, i: number): LiveMessage => ({ ...makeItem('chat', 'n', `m${i}`, i), type })
  const run = (start: LiveMessage[], add: LiveMessage[], kinds = ['chat', 'gift']) => {
    const list = { value: [...start] }
    let scrolls = 0
    for (const m of add) pushMessage(list, { value: kinds }, m, () => scrolls++)
    return { list: list.value, scrolls }
  }

  it('keeps only the kinds the host picked, and scrolls for each one kept', () => {
    const { list, scrolls } = run([], [item('chat', 1), item('like', 2), item('gift', 3)])
    expect(list.map((m) => m.type)).toEqual(['chat', 'gift'])
    expect(scrolls).toBe(2)
  })

  it('101 chats after one notice: the notice and the last 100 chats stay', () => {
    const notice = { ...item('system', 0), id: '1' }
    const chats = Array.from({ length: 101 }, (_, i) => item('chat', i + 1))
    const { list } = run([notice], chats)
    expect(list).toHaveLength(101)
    expect(list[0]).toBe(notice)
    expect(list[1].msg).toBe('m2')
    expect(list[100].msg).toBe('m101')
  })

  it('100 chats and 5 notices stay as they are; notices are never dropped by the cap', () => {
    const notices = Array.from({ length: 5 }, (_, i) => item('system', -i))
    const chats = Array.from({ length: MAX_MESSAGES }, (_, i) => item('chat', i))
    const mixed = [...chats.slice(0, 50), ...notices, ...chats.slice(50, 99)]
    const { list } = run(mixed, [chats[99]])
    expect(list).toHaveLength(105)
    expect(list).toEqual([...mixed, chats[99]])
  })

  it('every connector text exists in the three message tables', () => {
    const keys = Object.keys(messages['zh-CN']).filter((k) => k.startsWith('douyin.') || k.startsWith('tiktok.'))
    expect(keys.length).toBeGreaterThan(0)
    for (const table of Object.values(messages)) for (const k of keys) expect(table[k], k).toBeTruthy()
  })
})

describe('the shown text of an item', () => {
  const tIn = (locale: string) => (key: string) => messages[locale][key] ?? key
  it.each([
    // kind, text kept in the item, English shown text
    ['comein', EVENT_TEXT.comein, 'joined'],
    ['like', EVENT_TEXT.like, 'liked the host'],
    ['follow', EVENT_TEXT.follow, 'followed the host'],
    ['gift', EVENT_TEXT.gift('Rose', 3), 'sent Rose x3'],
    // a gift name with the pattern's own characters and "$&" is taken as it is
    ['gift', EVENT_TEXT.gift('x2个 $& 玫瑰', 12), 'sent x2个 $& 玫瑰 x12'],
    // a viewer's own words are never translated, even when they read like an event
    ['chat', EVENT_TEXT.comein, EVENT_TEXT.comein],
    ['chat', '送出Rose x3个', '送出Rose x3个'],
    ['like', '为主播点赞了!', '为主播点赞了!'],
    ['system', 'welcome', 'welcome'],
  ])('%s "%s" reads "%s" in English', (type, msg, shown) => {
    expect(shownText({ type, msg }, tIn('en'))).toBe(shown)
  })

  it('reads the site wording in zh-CN and its own in zh-TW', () => {
    for (const [type, msg] of Object.entries({ comein: EVENT_TEXT.comein, like: EVENT_TEXT.like, follow: EVENT_TEXT.follow, gift: EVENT_TEXT.gift('Rose', 1) })) {
      expect(shownText({ type, msg }, tIn('zh-CN'))).toBe(msg)
      expect(shownText({ type, msg }, tIn('zh-TW'))).toMatch(/[\u4e00-\u9fff]/)
    }
  })
})

describe('scrolling the message list', () => {
  it('scrolls once per frame however many messages arrive in it, to the end', async () => {
    const el = document.createElement('div')
    el.id = 'liveMsg'
    const writes: number[] = []
    Object.defineProperty(el, 'scrollHeight', { get: () => 500 })
    Object.defineProperty(el, 'scrollTop', { get: () => writes.at(-1) ?? 0, set: (v: number) => void writes.push(v) })
    document.body.appendChild(el)
    try {
      for (let i = 0; i < 100; i++) scrollLiveMsgToBottom()
      await new Promise((r) => requestAnimationFrame(() => r(null)))
      await new Promise((r) => setTimeout(r, 20))
      expect(writes).toEqual([500])
      scrollLiveMsgToBottom()
      await new Promise((r) => setTimeout(r, 40))
      expect(writes).toEqual([500, 500])
    } finally {
      el.remove()
    }
  })
})
