import { beforeEach, describe, expect, it } from 'vitest'
import { TranslationService } from './TranslationService'
import { chatReply, installRig, jsonReply, type Rig } from './testing/fakeServices'

let rig: Rig
let t: TranslationService
beforeEach(() => {
  rig = installRig({})
  t = TranslationService.getInstance()
  t.clearCache()
})

describe('language detection', () => {
  it.each([
    ['Hello there', false],
    ['', false],
    ['これは日本語です', false],
    ['日本語のテキスト', false],
    ['한국어 텍스트 中', false],
    ['这个 iPhone 15 只要 999 元', true],
    ['中文', true],
  ])('isChineseText(%j) is %s', (text, chinese) => {
    expect(t.isChineseText(text)).toBe(chinese)
    expect(t.detectLanguage(text)).toBe(chinese ? 'chinese' : 'other')
  })

  it('is one instance', () => {
    expect(TranslationService.getInstance()).toBe(t)
  })
})

describe('translateToChinese', () => {
  it('answers Chinese text unchanged without asking', async () => {
    expect(await t.translateToChinese('你好 world')).toBe('你好 world')
    expect(rig.relay.requests).toHaveLength(0)
  })

  it('sends the fixed request as one user message with its white space', async () => {
    rig.relay.queue(chatReply('你好，朋友们'))
    expect(await t.translateToChinese('Hello  friends')).toBe('你好，朋友们')
    const pad = ' '.repeat(28)
    expect(rig.relay.messages(0)).toEqual([
      {
        role: 'user',
        content: [
          '请将以下文本翻译成中文，保持原有的语气和风格：',
          '',
          `${pad}原文：Hello  friends`,
          '',
          `${pad}要求：`,
          `${pad}1. 只输出中文翻译结果，不要包含任何解释或说明`,
          `${pad}2. 保持原文的语气和表达风格`,
          `${pad}3. 如果是直播话术，保持口语化和亲和力`,
          `${pad}4. 翻译要准确、自然、流畅`,
          '',
          `${pad}中文翻译：`,
        ].join('\n'),
      },
    ])
  })

  it('caches answers until the cache is cleared', async () => {
    rig.relay.queue(chatReply('一'), chatReply('二'))
    expect(await t.translateToChinese('one')).toBe('一')
    expect(await t.translateToChinese('one')).toBe('一')
    expect(rig.relay.requests).toHaveLength(1)
    expect(t.translationCache.get('translate_one')).toBe('一')
    t.clearCache()
    expect(await t.translateToChinese('one')).toBe('二')
    expect(rig.relay.requests).toHaveLength(2)
  })

  it('answers the source text on failure, caches nothing and asks again next time', async () => {
    rig.relay.queue(jsonReply(500, 'x'), jsonReply(500, 'x'), chatReply('好'))
    expect(await t.translateToChinese('good')).toBe('good')
    expect(t.translationCache.size).toBe(0)
    expect(await t.translateToChinese('good')).toBe('好')
    expect(rig.relay.requests).toHaveLength(3) // one failed chat is retried once
  })

  it('asks the service for an empty text', async () => {
    rig.relay.queue(chatReply(''))
    expect(await t.translateToChinese('')).toBe('')
    expect(rig.relay.requests).toHaveLength(1)
    expect(t.translationCache.has('translate_')).toBe(true)
  })
})
