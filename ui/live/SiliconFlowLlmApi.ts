// The page's one client of the two AI services. Every request goes through the core's relay
// command `http_request`, which adds the service key; the page never holds one.
import { invoke as coreInvoke, errorText, pageSettings, fs as hostFs, path as hostPath } from '@/host'

/** One relayed response (the core's HttpResponse). */
export interface HttpResponse {
  status: number
  headers: Record<string, string>
  data: unknown
  is_base64: boolean
}

export interface UploadPart {
  name: string
  value?: string
  contentBase64?: string
  filename?: string
  contentType?: string
}

export interface ChatUsage {
  total_tokens?: number
  prompt_tokens?: number
  completion_tokens?: number
}

/** What the client needs from its surroundings; tests replace any of these. */
export interface LlmPorts {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>
  settings: () => Promise<Record<string, any>>
  readTextFile: (path: string) => Promise<string>
  writeTextFile: (path: string, contents: string) => Promise<void>
  writeFile: (path: string, contents: Uint8Array) => Promise<void>
  mkdir: (path: string, options: { recursive?: boolean }) => Promise<void>
  exists: (path: string) => Promise<boolean>
  resourceDir: () => Promise<string>
  join: (...parts: string[]) => Promise<string>
  sep: () => Promise<string>
  now: () => number
  random: () => number
}

const defaultPorts: LlmPorts = {
  invoke: (cmd, args) => coreInvoke(cmd, args),
  settings: () => pageSettings(),
  readTextFile: (p) => hostFs.readTextFile(p),
  writeTextFile: (p, c) => hostFs.writeTextFile(p, c),
  writeFile: (p, c) => hostFs.writeFile(p, c),
  mkdir: (p, o) => hostFs.mkdir(p, o),
  exists: (p) => hostFs.exists(p),
  resourceDir: () => hostPath.resourceDir(),
  join: (...parts) => hostPath.join(...parts),
  sep: () => hostPath.sep(),
  now: () => Date.now(),
  random: () => Math.random(),
}

/** Speech service base address (scheme and host); filled from the page settings. */
export const API_CONFIG = { BASE_URL: 'https://api.siliconflow.cn' }
/** Chat service's full chat-completions address; filled from the page settings. */
export const API_CONFIG_aliyuncs = {
  BASE_URL: 'https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions',
}

const CHAT_MODEL = 'qwen-flash'
const SPEECH_MODEL = 'FunAudioLLM/CosyVoice2-0.5B'
const TIMEOUT_MS = 90000
const SUPPORTED_AUDIO = ['audio/mp3', 'audio/wav', 'audio/pcm', 'audio/opus']

/** The failure-text helper of ui/host, under the name the live modules have used. */
export { errorText as messageOf } from '@/host'

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = ''
  const chunk = 0x8000
  for (let i = 0; i < bytes.length; i += chunk) {
    bin += String.fromCharCode(...bytes.subarray(i, i + chunk))
  }
  return btoa(bin)
}

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length
}

export class SiliconFlowLlmApi {
  static ports: LlmPorts = { ...defaultPorts }

  static totalTokens = 0
  static promptTokens = 0
  static completionTokens = 0
  static callCount = 0
  static ttsBytes = 0
  static ttsTokens = 0
  static ttsCallCount = 0
  static dataLoaded = false
  static readonly TOKENS_FILE = 'tokens.json'
  static readonly TTS_BYTES_PER_TOKEN: Record<string, number> = { [SPEECH_MODEL]: 1 }

  /** Counter updates run one after another, so that no increment is lost. */
  private static counterQueue: Promise<void> = Promise.resolve()
  private static configLoaded: Promise<void> | null = null

  /** Replaces some of the ports (tests) and resets the state that depends on them. */
  static usePorts(ports: Partial<LlmPorts>): void {
    this.ports = { ...defaultPorts, ...ports }
    this.resetState()
  }

  static resetState(): void {
    this.totalTokens = 0
    this.promptTokens = 0
    this.completionTokens = 0
    this.callCount = 0
    this.ttsBytes = 0
    this.ttsTokens = 0
    this.ttsCallCount = 0
    this.dataLoaded = false
    this.counterQueue = Promise.resolve()
    this.configLoaded = null
  }

  /** Reads the service addresses from the page settings, once. */
  static loadConfig(): Promise<void> {
    this.configLoaded ??= (async () => {
      try {
        const live = (await this.ports.settings())?.live ?? {}
        if (typeof live.speech_base_url === 'string' && live.speech_base_url) {
          API_CONFIG.BASE_URL = live.speech_base_url.replace(/\/+$/, '')
        }
        if (typeof live.chat_url === 'string' && live.chat_url) API_CONFIG_aliyuncs.BASE_URL = live.chat_url
      } catch {
        // built-in addresses stay
      }
    })()
    return this.configLoaded
  }

  static get aliBase(): string {
    return API_CONFIG_aliyuncs.BASE_URL
  }
  static get siliconTtsBase(): string {
    return `${API_CONFIG.BASE_URL}/v1/audio/speech`
  }
  static get voiceUploadUrl(): string {
    return `${API_CONFIG.BASE_URL}/v1/uploads/audio/voice`
  }
  static get voiceDeletionUrl(): string {
    return `${API_CONFIG.BASE_URL}/v1/audio/voice/deletions`
  }

  // ---- transport ----

  private static relay(req: Record<string, unknown>): Promise<HttpResponse> {
    return this.ports.invoke<HttpResponse>('http_request', { req })
  }

  private static judgeJson(res: HttpResponse): any {
    if (res.status >= 400) {
      const head = Array.from(String(res.data ?? '')).slice(0, 200).join('')
      throw new Error(`HTTP ${res.status}: ${head}`)
    }
    return JSON.parse(res.data as string)
  }

  // A POST with a JSON body through the relay.
  private static postJsonBody(
    url: string,
    body: unknown,
    headers: Record<string, string>,
    responseType: 'json' | 'binary',
  ): Promise<HttpResponse> {
    return this.relay({
      method: 'POST',
      url,
      headers,
      body: JSON.stringify(body),
      timeout_ms: TIMEOUT_MS,
      response_type: responseType,
    })
  }

  static async httpPostJson(url: string, body: unknown, headers: Record<string, string>): Promise<any> {
    return this.judgeJson(await this.postJsonBody(url, body, headers, 'json'))
  }

  static async httpPostBinary(url: string, body: unknown, headers: Record<string, string>): Promise<Uint8Array> {
    const res = await this.postJsonBody(url, body, headers, 'binary')
    if (res.status >= 400) throw new Error(`HTTP ${res.status}`)
    try {
      const data = res.data
      if (data === undefined || data === null || data === '' || (Array.isArray(data) && data.length === 0)) {
        throw new Error('Invalid response data')
      }
      if (res.is_base64 && typeof data === 'string') {
        let clean = data.replace(/\s+/g, '')
        while (clean.length % 4 !== 0) clean += '='
        return base64ToBytes(clean)
      }
      if (data instanceof Uint8Array) return data
      if (data instanceof ArrayBuffer) return new Uint8Array(data)
      if (Array.isArray(data)) return Uint8Array.from(data as number[])
      throw new Error('Unsupported binary response format')
    } catch (e) {
      throw new Error(`Failed to decode base64: ${errorText(e)}`)
    }
  }

  static async httpPostMultipart(url: string, parts: UploadPart[], headers: Record<string, string>): Promise<any> {
    const multipart = parts.map((p) => {
      const m: Record<string, string> = { name: p.name }
      if (p.value !== undefined) m.value = p.value
      if (p.contentBase64 !== undefined) m.content_base64 = p.contentBase64
      if (p.filename !== undefined) m.filename = p.filename
      if (p.contentType !== undefined) m.content_type = p.contentType
      return m
    })
    const res = await this.relay({ method: 'POST', url, headers, multipart, timeout_ms: TIMEOUT_MS, response_type: 'json' })
    return this.judgeJson(res)
  }

  private static fraction(): string {
    return this.ports.random().toString(36)
  }

  /** A fresh set of request headers (random values; they carry no credential). */
  static buildAliHeaders(): Record<string, string> {
    return {
      'Content-Type': 'application/json',
      'X-Request-ID': this.fraction().substring(7),
      'Access-Token': btoa(this.fraction().substring(2)),
      'User-Access-Token': btoa(this.fraction().substring(2)),
      'X-Timestamp': String(this.ports.now()),
      'X-Random-Data': this.fraction().substring(2),
    }
  }

  static buildSiliconHeaders(): Record<string, string> {
    return this.buildAliHeaders()
  }

  // ---- chat ----

  private static async chat(messages: { role: string; content: string }[]): Promise<string> {
    await this.loadConfig()
    const body = { model: CHAT_MODEL, messages, enable_thinking: false }
    const attempt = async (): Promise<string> => {
      const reply = await this.httpPostJson(this.aliBase, body, this.buildAliHeaders())
      if (reply && typeof reply === 'object' && reply.usage) await this.updateTotalTokens(reply.usage)
      return reply.choices[0].message.content
    }
    try {
      return await attempt()
    } catch {
      return await attempt()
    }
  }

  static getMessage(text: string, role: string): Promise<string> {
    return this.chat([{ role, content: text }])
  }

  static getMessageWithPrompt(userText: string, systemPrompt: string): Promise<string> {
    return this.chat([
      { role: 'system', content: systemPrompt },
      { role: 'user', content: userText },
    ])
  }

  // ---- speech ----

  static async textToSpeech(
    text: string,
    outputPath: string,
    voice: string,
    options: Record<string, unknown> = {},
  ): Promise<string> {
    await this.loadConfig()
    const body: Record<string, unknown> = {
      input: text,
      voice,
      model: SPEECH_MODEL,
      gain: 0,
      speed: 1,
      sample_rate: 44100,
      response_format: 'mp3',
      stream: false,
      ...options,
    }
    const bytes = await this.httpPostBinary(this.siliconTtsBase, body, this.buildSiliconHeaders())
    const sep = await this.ports.sep()
    const cut = outputPath.lastIndexOf(sep)
    const parent = cut > 0 ? outputPath.substring(0, cut) : cut === 0 ? sep : ''
    if (parent && !(await this.ports.exists(parent))) await this.ports.mkdir(parent, { recursive: true })
    await this.ports.writeFile(outputPath, bytes)
    await this.updateTtsUsage({ bytes: utf8Length(text), model: String(body.model) })
    return outputPath
  }

  static isSupportedFormat(file: Blob): boolean {
    return SUPPORTED_AUDIO.includes(file.type)
  }

  /** The base64 part of the file's data URL. */
  static fileToBase64(file: Blob): Promise<string> {
    return new Promise((resolve, reject) => {
      const reader = new FileReader()
      reader.onload = () => {
        const result = reader.result
        if (typeof result !== 'string' || !result) {
          reject(new Error('读取文件失败'))
          return
        }
        resolve(result.substring(result.indexOf(',') + 1))
      }
      reader.onerror = () => reject(reader.error)
      reader.readAsDataURL(file)
    })
  }

  static async uploadCustomVoice(
    file: File,
    customName: string,
    text: string,
    model: string = SPEECH_MODEL,
  ): Promise<string> {
    try {
      await this.loadConfig()
      const parts: UploadPart[] = []
      if (this.isSupportedFormat(file)) {
        const bytes = new Uint8Array(await file.arrayBuffer())
        parts.push({
          name: 'file',
          contentBase64: bytesToBase64(bytes),
          filename: file.name,
          contentType: file.type || 'application/octet-stream',
        })
      } else {
        let type = file.type || 'audio/wav'
        if (type.startsWith('audio/webm')) type = 'audio/opus'
        parts.push({ name: 'audio', value: `data:${type};base64,${await this.fileToBase64(file)}` })
      }
      parts.push({ name: 'model', value: model }, { name: 'customName', value: customName }, { name: 'text', value: text })
      const headers = this.buildSiliconHeaders()
      delete headers['Content-Type']
      const reply = await this.httpPostMultipart(this.voiceUploadUrl, parts, headers)
      if (reply && typeof reply.uri === 'string' && reply.uri) return reply.uri
      throw new Error('No voice ID returned from API')
    } catch (e) {
      throw new Error(errorText(e) || '上传音色失败，请检查文件格式和内容是否正确')
    }
  }

  static async deleteCustomVoice(uri: string): Promise<void> {
    try {
      await this.loadConfig()
      const reply = await this.httpPostJson(this.voiceDeletionUrl, { uri }, this.buildSiliconHeaders())
      if (!reply) throw new Error('删除音色失败')
    } catch (e) {
      throw new Error(errorText(e) || '删除音色失败，请检查音色 URI 是否正确')
    }
  }

  // ---- usage counters ----

  private static async tokensPath(): Promise<string> {
    return this.ports.join(await this.ports.resourceDir(), this.TOKENS_FILE)
  }

  static async loadTotalTokens(): Promise<void> {
    if (this.dataLoaded) return
    try {
      const file = await this.tokensPath()
      if (await this.ports.exists(file)) {
        const saved = JSON.parse(await this.ports.readTextFile(file)) ?? {}
        const num = (k: string) => Number(saved[k]) || 0
        this.totalTokens = num('totalTokens')
        this.promptTokens = num('promptTokens')
        this.completionTokens = num('completionTokens')
        this.callCount = num('callCount')
        this.ttsBytes = num('ttsBytes')
        this.ttsTokens = num('ttsTokens')
        this.ttsCallCount = num('ttsCallCount')
      }
    } catch {
      this.totalTokens = 0
      this.promptTokens = 0
      this.completionTokens = 0
      this.callCount = 0
    }
    this.dataLoaded = true
  }

  static async saveTotalTokens(): Promise<void> {
    try {
      const text = JSON.stringify({
        totalTokens: this.totalTokens,
        promptTokens: this.promptTokens,
        completionTokens: this.completionTokens,
        callCount: this.callCount,
        ttsBytes: this.ttsBytes,
        ttsTokens: this.ttsTokens,
        ttsCallCount: this.ttsCallCount,
      })
      await this.ports.writeTextFile(await this.tokensPath(), text)
    } catch {
      // a lost write is made good by the next one
    }
  }

  /** Runs one read-modify-write of the counters after every earlier one has finished. */
  private static serialized(change: () => void): Promise<void> {
    const run = this.counterQueue.then(async () => {
      await this.loadTotalTokens()
      change()
      await this.saveTotalTokens()
    })
    this.counterQueue = run.catch(() => {})
    return this.counterQueue
  }

  static updateTotalTokens(usage: ChatUsage): Promise<void> {
    return this.serialized(() => {
      this.totalTokens += Number(usage.total_tokens) || 0
      this.promptTokens += Number(usage.prompt_tokens) || 0
      this.completionTokens += Number(usage.completion_tokens) || 0
      this.callCount += 1
    })
  }

  static updateTtsUsage(usage: { bytes: number; model: string }): Promise<void> {
    return this.serialized(() => {
      const perToken = this.TTS_BYTES_PER_TOKEN[usage.model] ?? 1
      this.ttsBytes += usage.bytes
      this.ttsTokens += Math.ceil(usage.bytes / perToken)
      this.ttsCallCount += 1
    })
  }
}

export default SiliconFlowLlmApi
