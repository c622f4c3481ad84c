// Translation into Chinese for the live-room page, with a cache that lives as long as the page.
import { SiliconFlowLlmApi } from './SiliconFlowLlmApi'

const PAD = ' '.repeat(28)

function translationRequest(text: string): string {
  return [
    '请将以下文本翻译成中文，保持原有的语气和风格：',
    '',
    `${PAD}原文：${text}`,
    '',
    `${PAD}要求：`,
    `${PAD}1. 只输出中文翻译结果，不要包含任何解释或说明`,
    `${PAD}2. 保持原文的语气和表达风格`,
    `${PAD}3. 如果是直播话术，保持口语化和亲和力`,
    `${PAD}4. 翻译要准确、自然、流畅`,
    '',
    `${PAD}中文翻译：`,
  ].join('\n')
}

const HAN = /[\u4e00-\u9fa5]/
const KANA_OR_HANGUL = /[\u3040-\u309f\u30a0-\u30ff\uac00-\ud7af\u1100-\u11ff\u3130-\u318f]/

export class TranslationService {
  private static instance: TranslationService | null = null
  readonly translationCache = new Map<string, string>()

  static getInstance(): TranslationService {
    TranslationService.instance ??= new TranslationService()
    return TranslationService.instance
  }

  isChineseText(text: string): boolean {
    if (!HAN.test(text)) return false
    return !KANA_OR_HANGUL.test(text)
  }

  detectLanguage(text: string): 'chinese' | 'other' {
    return this.isChineseText(text) ? 'chinese' : 'other'
  }

  /** Never fails: on any failure the source text is the answer, and nothing is cached. */
  async translateToChinese(text: string): Promise<string> {
    if (this.isChineseText(text)) return text
    const key = `translate_${text}`
    const cached = this.translationCache.get(key)
    if (cached !== undefined) return cached
    try {
      const answer = await SiliconFlowLlmApi.getMessage(translationRequest(text), 'user')
      this.translationCache.set(key, answer)
      return answer
    } catch {
      return text
    }
  }

  clearCache(): void {
    this.translationCache.clear()
  }
}

export default TranslationService
