// The Fish-Speech client: one text to one audio file through the server's Gradio call "partial".
import { http } from '@/host'
import { fetchSSEData, fishDescriptor, isLocalPath, retryRequest } from './gradio'
import { reasonOf, trimBase, type SpeechPorts } from './ports'

export interface FishSpeechParams {
  tts_text: string
  prompt_text?: string
  audio_file_path?: string
  outputfile: string
  [other: string]: unknown
}

/** Time limits, in seconds as the HTTP service counts them. */
const CALL_SECS = 120
const EVENTS_SECS = 30
const AUDIO_SECS = 30

export function createFishSpeech(ports: SpeechPorts) {
  async function generate(p: FishSpeechParams): Promise<void> {
    const base = trimBase((await ports.settings()).fish_speech_base_url)
    // A local reference file is never sent: the server can only fetch an address.
    const reference = p.audio_file_path && !isLocalPath(p.audio_file_path) ? fishDescriptor(p.audio_file_path) : null
    const payload = { data: [p.tts_text, '', reference, p.prompt_text || '', 0, 0, 0.7, 1.2, 0.7, 0, 'on'] }
    const called = await retryRequest(
      ports,
      () =>
        ports.fetch<any>(`${base}/gradio_api/call/partial`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
          body: http.Body.json(payload),
          timeout: CALL_SECS,
        }),
      '发送 FishSpeech API 请求',
    )
    if (!called.ok) throw new Error(`API request failed: ${called.status}`)
    const eventId = called.data?.event_id ?? (Array.isArray(called.data?.data) ? called.data.data[0] : undefined)
    if (eventId === undefined || eventId === null || eventId === '') throw new Error('未获取到 event_id')
    const result = await retryRequest(
      ports,
      () => fetchSSEData(ports, `${base}/gradio_api/call/partial/${eventId}`, EVENTS_SECS),
      '获取 SSE 数据',
    )
    const url = Array.isArray(result) ? (result[0] as { url?: unknown } | null)?.url : undefined
    if (typeof url !== 'string' || !url) throw new Error('未获取到音频URL')
    const audio = await retryRequest(
      ports,
      () => ports.fetch<Uint8Array>(url, { method: 'GET', responseType: http.ResponseType.Binary, timeout: AUDIO_SECS }),
      '获取生成的音频',
    )
    if (!audio.ok) throw new Error(`Failed to fetch generated audio: ${audio.status}`)
    // A success without sound would become an index entry that never plays.
    if (!audio.data?.length) throw new Error('生成的音频为空')
    await ports.writeFileBytes(p.outputfile, audio.data)
  }

  return {
    async generateAudioFromFishSpeech(p: FishSpeechParams): Promise<void> {
      try {
        await generate(p)
      } catch (e) {
        ports.log(`Fish-Speech synthesis failed: ${reasonOf(e)}`)
        throw e
      }
    },
  }
}
