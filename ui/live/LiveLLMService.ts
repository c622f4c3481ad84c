// Chat-model services for the pages: fills the prompt templates, sends them through the AI
// service client and hands the answers back; wraps speech synthesis and voice deletion with the
// page's own error texts. Holds no state.
import { errorText } from '@/host'
import { SiliconFlowLlmApi } from './SiliconFlowLlmApi'
import {
  ANCHORMAN_SYSTEM_PROMPT_ENUM,
  BARRAGE_INTERACTION_PROMPT_ENUM,
  KEYWORD_GENERATION_PROMPT_ENUM,
  LIVE_CONTENT_PROMPT_ENUM_MIN,
  REFERENCE_SPEECH_PROMPT_ENUM,
  fillTemplate,
  removeWhiteSpace,
} from './PromptEnum'

const CHAT_FAILED = 'Failed to get chat response'
const TTS_FAILED = 'Failed to convert text to speech'

export interface AnchorPersona {
  name: string
  goal: string
  traits: string
}

/**
 * The three persona fields of a `createVirtualAnchor` answer, or null when a heading is missing.
 * Name and goal end at the next "【"; the traits are everything after their heading.
 */
export function parseAnchorPersona(answer: string): AnchorPersona | null {
  const heads = ['【角色名称】', '【角色目标】', '【性格特征】']
  if (!heads.every((h) => answer.includes(h))) return null
  const upToNext = (head: string) => {
    const rest = answer.substring(answer.indexOf(head) + head.length)
    const end = rest.indexOf('【')
    return (end < 0 ? rest : rest.substring(0, end)).trim()
  }
  const traits = answer.substring(answer.indexOf(heads[2]) + heads[2].length).trim()
  return { name: upToNext(heads[0]), goal: upToNext(heads[1]), traits }
}

export class LiveLLMService {
  removeSpaces(text: string): string {
    return removeWhiteSpace(text)
  }

  async getChatResponse(text: string, role: string): Promise<string> {
    try {
      return await SiliconFlowLlmApi.getMessage(this.removeSpaces(text), role)
    } catch {
      throw new Error(CHAT_FAILED)
    }
  }

  async getChatWithPromptResponse(userText: string, systemPrompt: string): Promise<string> {
    try {
      return await SiliconFlowLlmApi.getMessageWithPrompt(userText, this.removeSpaces(systemPrompt))
    } catch {
      throw new Error(CHAT_FAILED)
    }
  }

  async getBarrageInteractionPrompt(
    kind: string,
    anchorName: string,
    anchorGoal: string,
    anchorTraits: string,
    projectInfo: string,
    language: string,
    userText: string,
    history: string,
  ): Promise<string> {
    if (kind !== 'barrage') throw new Error(CHAT_FAILED)
    const prompt = fillTemplate(BARRAGE_INTERACTION_PROMPT_ENUM, {
      '#{role_name}': anchorName,
      '#{role_context}': anchorGoal,
      '#{role_characteristics}': anchorTraits,
      '#{项目信息}': projectInfo,
      '#{中文}': language,
      '#{history_barrage}': history,
    })
    return this.getChatWithPromptResponse(userText, prompt)
  }

  /** Failures pass through with the client's own text. */
  fissionLiveContextString(source: string, category: string, projectInfo: string, language: string): Promise<string> {
    const prompt = fillTemplate(LIVE_CONTENT_PROMPT_ENUM_MIN, {
      '#{提供原句}': source,
      '#{分类名称}': category,
      '#{项目信息}': projectInfo,
      '#{中文}': language,
    })
    return SiliconFlowLlmApi.getMessageWithPrompt('', prompt)
  }

  getReferenceSpeech(projectInfo: string, language: string): Promise<string> {
    const prompt = fillTemplate(REFERENCE_SPEECH_PROMPT_ENUM, { '#{项目信息}': projectInfo, '#{中文}': language })
    return this.getChatResponse(prompt, 'user')
  }

  getKeywordGeneration(projectInfo: string, language: string): Promise<string> {
    const prompt = fillTemplate(KEYWORD_GENERATION_PROMPT_ENUM, { '#{项目信息}': projectInfo, '#{中文}': language })
    return this.getChatResponse(prompt, 'user')
  }

  createVirtualAnchor(projectInfo: string, language: string, anchorKind: string): Promise<string> {
    const prompt = fillTemplate(ANCHORMAN_SYSTEM_PROMPT_ENUM, {
      '#{项目信息}': projectInfo,
      '{中文}': language,
      '{虚拟女主播}': anchorKind,
    })
    return this.getChatResponse(prompt, 'user')
  }

  async textToSpeech(
    text: string,
    outputPath: string,
    voice: string,
    options: Record<string, unknown> = {},
  ): Promise<string> {
    try {
      return await SiliconFlowLlmApi.textToSpeech(text, outputPath, voice, options)
    } catch {
      throw new Error(TTS_FAILED)
    }
  }

  async deleteCustomVoice(uri: string): Promise<void> {
    try {
      await SiliconFlowLlmApi.deleteCustomVoice(uri)
    } catch (e) {
      const message = errorText(e)
      if (message.includes('Voice does not exist')) throw new Error('音色不存在，请检查音色 URI 是否正确')
      const status = Number(/^HTTP (\d+)/.exec(message)?.[1] ?? 0)
      if (status === 401) throw new Error('API 密钥无效或已过期')
      if (status === 403) throw new Error('没有删除该音色的权限')
      if (status === 404) throw new Error('音色不存在或已被删除')
      throw new Error(`删除音色失败: ${message || '未知错误'}`)
    }
  }
}

export default LiveLLMService
