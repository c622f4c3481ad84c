// The GPT-SoVITS client: the server's own HTTP interface ("/tts" and the model switches). A remote
// reference recording is fetched into the cache folder first, since the server takes a file path.
import { http } from '@/host'
import { reasonOf, trimBase, type SpeechPorts } from './ports'

export interface TTSParams {
  text: string
  text_lang: string
  ref_audio_path: string
  prompt_lang: string
  aux_ref_audio_paths?: string[]
  prompt_text?: string
  top_k?: number
  top_p?: number
  temperature?: number
  text_split_method?: string
  batch_size?: number
  batch_threshold?: number
  split_bucket?: boolean
  speed_factor?: number
  fragment_interval?: number
  seed?: number
  media_type?: string
  streaming_mode?: boolean
  parallel_infer?: boolean
  repetition_penalty?: number
  sample_steps?: number
  super_sampling?: boolean
  outputfile?: string
}

export interface TTSResult {
  success: boolean
  data?: Uint8Array
  error?: string
  outputPath?: string
}

export interface SwitchResult {
  success: boolean
  message: string
}

/** Time limits, in seconds as the HTTP service counts them. */
const TTS_SECS = 300
const REF_SECS = 120
const CONTROL_SECS = 10
const SWITCH_SECS = 30

export const REF_CACHE_FOLDER = 'gpt_sovits_refs'

/** The request body, members in the server's order; defaults where the caller gave none. */
export function ttsBody(p: TTSParams): Record<string, unknown> {
  const text = (v: string | undefined, d: string) => (v ? v : d)
  return {
    text: p.text,
    text_lang: p.text_lang?.toLowerCase(),
    ref_audio_path: p.ref_audio_path,
    prompt_lang: p.prompt_lang?.toLowerCase(),
    aux_ref_audio_paths: p.aux_ref_audio_paths?.length ? p.aux_ref_audio_paths : [],
    prompt_text: text(p.prompt_text, ''),
    top_k: p.top_k ?? 5,
    top_p: p.top_p ?? 1,
    temperature: p.temperature ?? 1,
    text_split_method: text(p.text_split_method, 'cut5'),
    batch_size: p.batch_size ?? 1,
    batch_threshold: p.batch_threshold ?? 0.75,
    split_bucket: p.split_bucket ?? true,
    speed_factor: p.speed_factor ?? 1,
    fragment_interval: p.fragment_interval ?? 0.3,
    seed: p.seed ?? -1,
    media_type: text(p.media_type, 'wav'),
    streaming_mode: p.streaming_mode ?? false,
    parallel_infer: p.parallel_infer ?? true,
    repetition_penalty: p.repetition_penalty ?? 1.35,
    sample_steps: p.sample_steps ?? 32,
    super_sampling: p.super_sampling ?? false,
  }
}

/** SHA-1 of the text's UTF-8 bytes in hex; without the page's crypto service a 32-bit string hash. */
export async function hashStringSHA1(text: string, sha1Hex?: SpeechPorts['sha1Hex']): Promise<string> {
  if (sha1Hex) return sha1Hex(new TextEncoder().encode(text))
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  return h.toString(16)
}

/** "ref_" + the address's hash + the extension of its last segment (before any "?"), else "wav". */
export async function buildRefAudioFileName(url: string, sha1Hex?: SpeechPorts['sha1Hex']): Promise<string> {
  const name = (url.split('/').at(-1) ?? '').split('?')[0] || 'ref_audio'
  let ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1) : 'wav'
  if (!ext || ext.length > 5) ext = 'wav'
  return `ref_${await hashStringSHA1(url, sha1Hex)}.${ext}`
}

/** folder + name, with the folder's own separator ("\" when it holds one, else "/"). */
export function joinPath(folder: string, name: string): string {
  if (!folder) return name
  if (folder.endsWith('\\') || folder.endsWith('/')) return folder + name
  return folder + (folder.includes('\\') ? '\\' : '/') + name
}

export async function convertResponseDataToUint8Array(data: unknown): Promise<Uint8Array> {
  if (data instanceof Uint8Array) return data
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  if (typeof Blob !== 'undefined' && data instanceof Blob) return new Uint8Array(await data.arrayBuffer())
  if (Array.isArray(data) && data.every((n) => typeof n === 'number')) return Uint8Array.from(data)
  throw new Error('Unsupported response data type')
}

function parentOf(p: string): string | null {
  const at = Math.max(p.lastIndexOf('\\'), p.lastIndexOf('/'))
  return at > 0 ? p.slice(0, at) : null
}

export class GPTSoVITSClient {
  baseUrl: string

  constructor(
    private readonly ports: SpeechPorts,
    base = '',
  ) {
    this.baseUrl = trimBase(base)
  }

  setBaseUrl(url: string): void {
    this.baseUrl = trimBase(url)
  }

  /** The override, else the client's address, else the configured default. */
  private async base(override?: string): Promise<string> {
    if (override) return override
    if (this.baseUrl) return this.baseUrl
    return trimBase((await this.ports.settings()).gpt_sovits_base_url)
  }

  private async judgeAudio(send: () => Promise<http.Response<Uint8Array>>): Promise<TTSResult> {
    try {
      const r = await send()
      if (r.status === 200) {
        // A 200 without a body is no audio: nothing would be written, yet the line would count as spoken.
        if (!r.data?.length) return { success: false, error: 'TTS 返回的音频为空' }
        return { success: true, data: r.data }
      }
      if (r.status === 400) return { success: false, error: 'TTS 请求失败' }
      return { success: false, error: `HTTP ${r.status}: TTS 请求失败` }
    } catch (e) {
      return { success: false, error: reasonOf(e, 'TTS 请求失败') }
    }
  }

  async ttsPost(params: TTSParams, base?: string): Promise<TTSResult> {
    const url = `${await this.base(base)}/tts`
    return this.judgeAudio(() =>
      this.ports.fetch<Uint8Array>(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'audio/*' },
        body: http.Body.json(ttsBody(params)),
        responseType: http.ResponseType.Binary,
        timeout: TTS_SECS,
      }),
    )
  }

  async ttsGet(params: TTSParams, base?: string): Promise<TTSResult> {
    const q = new URLSearchParams()
    q.set('text', params.text ?? '')
    q.set('text_lang', (params.text_lang ?? '').toLowerCase())
    q.set('ref_audio_path', params.ref_audio_path ?? '')
    q.set('prompt_lang', (params.prompt_lang ?? '').toLowerCase())
    if (params.aux_ref_audio_paths?.length) q.set('aux_ref_audio_paths', JSON.stringify(params.aux_ref_audio_paths))
    const fixed = new Set(['text', 'text_lang', 'ref_audio_path', 'prompt_lang', 'aux_ref_audio_paths', 'outputfile'])
    for (const k of Object.keys(ttsBody(params))) {
      const v = (params as unknown as Record<string, unknown>)[k]
      if (!fixed.has(k) && v !== undefined && v !== null) q.set(k, String(v))
    }
    const url = `${await this.base(base)}/tts?${q.toString()}`
    return this.judgeAudio(() =>
      this.ports.fetch<Uint8Array>(url, { method: 'GET', headers: { Accept: 'audio/*' }, responseType: http.ResponseType.Binary, timeout: TTS_SECS }),
    )
  }

  private async control(send: (base: string) => Promise<http.Response<unknown>>, base?: string): Promise<boolean> {
    try {
      const r = await send(await this.base(base))
      return r.status === 200 || r.status === 204
    } catch {
      return false
    }
  }

  controlGet(command: string, base?: string): Promise<boolean> {
    return this.control(
      (b) => this.ports.fetch(`${b}/control?command=${encodeURIComponent(command)}`, { method: 'GET', responseType: http.ResponseType.Text, timeout: CONTROL_SECS }),
      base,
    )
  }

  controlPost(command: string, base?: string): Promise<boolean> {
    return this.control(
      (b) =>
        this.ports.fetch(`${b}/control`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: http.Body.json({ command }),
          responseType: http.ResponseType.Text,
          timeout: CONTROL_SECS,
        }),
      base,
    )
  }

  private async switchTo(route: string, param: string, value: string, failure: string, base?: string): Promise<SwitchResult> {
    try {
      const r = await this.ports.fetch<any>(`${await this.base(base)}/${route}?${param}=${encodeURIComponent(value)}`, {
        method: 'GET',
        timeout: SWITCH_SECS,
      })
      if (r.status === 200) return { success: true, message: 'success' }
      if (r.status === 400) {
        let body = r.data
        if (typeof body === 'string') {
          try {
            body = JSON.parse(body)
          } catch {}
        }
        const m = body && typeof body === 'object' ? body.message : undefined
        return { success: false, message: typeof m === 'string' && m ? m : failure }
      }
      return { success: false, message: `HTTP ${r.status}: ${failure}` }
    } catch (e) {
      return { success: false, message: reasonOf(e, failure) }
    }
  }

  setGptWeights(weightsPath: string, base?: string): Promise<SwitchResult> {
    return this.switchTo('set_gpt_weights', 'weights_path', weightsPath, '切换 GPT 模型失败', base)
  }

  setSovitsWeights(weightsPath: string, base?: string): Promise<SwitchResult> {
    return this.switchTo('set_sovits_weights', 'weights_path', weightsPath, '切换 Sovits 模型失败', base)
  }

  setReferAudio(referPath: string, base?: string): Promise<SwitchResult> {
    return this.switchTo('set_refer_audio', 'refer_audio_path', referPath, '设置参考音频失败', base)
  }

  /** A local path as it is; an address fetched once into the reference cache. */
  async ensureLocalAudioFile(p: string): Promise<string> {
    if (!p) throw new Error('ref_audio_path is required')
    if (!/^https?:\/\//i.test(p)) return p
    const folder = joinPath(await this.ports.appCacheDir(), REF_CACHE_FOLDER)
    await this.ports.ensureDirectoryExists(folder)
    const file = joinPath(folder, await buildRefAudioFileName(p, this.ports.sha1Hex))
    if (await this.ports.fileExists(file)) return file
    const r = await this.ports.fetch<Uint8Array>(p, { method: 'GET', responseType: http.ResponseType.Binary, timeout: REF_SECS })
    if (!r.ok) throw new Error(`下载参考音频失败: HTTP ${r.status}`)
    await this.ports.writeFileBytes(file, r.data)
    return file
  }

  async generateTTS(params: TTSParams, base?: string): Promise<TTSResult> {
    let ref: string
    let aux: string[] | undefined
    try {
      ;[ref, aux] = await Promise.all([
        this.ensureLocalAudioFile(params.ref_audio_path),
        params.aux_ref_audio_paths ? Promise.all(params.aux_ref_audio_paths.map((a) => this.ensureLocalAudioFile(a))) : undefined,
      ])
    } catch (e) {
      this.ports.log(`GPT-SoVITS reference audio failed: ${reasonOf(e)}`)
      throw e
    }
    const { outputfile, ...rest } = params
    const result = await this.ttsPost({ ...rest, ref_audio_path: ref, aux_ref_audio_paths: aux }, base)
    if (!result.success) this.ports.log(`GPT-SoVITS synthesis failed: ${result.error}`)
    if (!outputfile || !result.success || !result.data) return result
    try {
      const bytes = await convertResponseDataToUint8Array(result.data)
      const folder = parentOf(outputfile)
      if (folder) await this.ports.ensureDirectoryExists(folder)
      await this.ports.writeFileBytes(outputfile, bytes)
      return { ...result, outputPath: outputfile }
    } catch (e) {
      const error = reasonOf(e, '保存 TTS 音频失败')
      this.ports.log(`GPT-SoVITS saving failed: ${error}`)
      return { ...result, success: false, error }
    }
  }
}
