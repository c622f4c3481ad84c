// Speech synthesis dispatch: one line to one audio file at the caller's path, through the back-end
// of the anchor's voice kind, with the anchor's rate and volume in that back-end's form. Every
// failure ends in the one error text `SYNTHESIS_FAILED`; its cause goes to the log. A back-end
// that reports success but left no file, or an empty one, has failed too: the caller must not
// index a line without sound.
import type { SpeechSettings } from '@/base/settings'
import type { LocalModelSettings } from './types'

export const SYNTHESIS_FAILED = 'run_edge_tts生成音频失败'
export const MAKE_FOLDER_FAILED = '创建目录失败'
export const S1_PROMPT_TEXT = 'CosyVoice迎来全面升级，提供更准、更稳、更快、 更好的语音生成能力。'
export const CLOUD_TTS_MODEL = 'FunAudioLLM/CosyVoice2-0.5B'

export interface EdgeTtsArgs {
  text: string
  outputfile: string
  voice: string
  rate: string
  volume: string
}

export interface FishSpeechArgs {
  tts_text: string
  prompt_text: string
  audio_file_path: string
  seed: number
  outputfile: string
}

export interface CosyVoiceArgs {
  tts_text: string
  mode_select: string
  prompt_text: string
  instruct_text: string
  seed: number
  speed: number
  audio_file_path?: string
  outputfile: string
  api_base_url: string
}

export interface GptSovitsParams {
  text: string
  text_lang: string
  ref_audio_path: string
  prompt_lang: string
  prompt_text: string
  text_split_method: string
  media_type: string
  outputfile: string
}

export interface GptSovitsResult {
  success: boolean
  error?: string
}

export interface VoiceInputs {
  /** "male", "female", "clone", "s1" or "cosyVoice" */
  kind: string
  cloudVoice: string
  local: LocalModelSettings
}

export interface SpeechPorts {
  ensureDirectoryExists(path: string): Promise<void>
  /** the folder part of a path (before its last separator), or "" */
  parentOf(path: string): Promise<string>
  runEdgeTts(args: EdgeTtsArgs): Promise<unknown>
  textToSpeech(text: string, outputPath: string, voice: string, options: { gain: number; speed: number }): Promise<unknown>
  generateAudioFromFishSpeech(args: FishSpeechArgs): Promise<unknown>
  generateAudioToCosyVice(args: CosyVoiceArgs): Promise<unknown>
  generateTTS(params: GptSovitsParams, base: string): Promise<GptSovitsResult>
  /** the byte count of a file; 0 when it is missing */
  fileSize(path: string): Promise<number>
  /** the speech servers' page settings */
  settings(): Promise<Pick<SpeechSettings, 's1_sample_url' | 'default_ref_audio' | 'local_model_base_url'>>
  voice(): VoiceInputs
  setLocalBaseUrl(url: string): void
  log(message: string): void
}

/** "+N%", "-N%" or "0%". */
export function percentText(n: number): string {
  if (n === 0) return '0%'
  return n > 0 ? `+${n}%` : `${n}%`
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

/** The cloud voice's speed and gain for a rate and volume in percent. */
export function cloudOptions(rate: number, volume: number): { gain: number; speed: number } {
  return {
    speed: rate === 0 ? 1 : clamp(1 + (rate / 100) * 3, 0.25, 4),
    gain: volume === 0 ? 0 : clamp((volume / 100) * 10, -10, 10),
  }
}

/** An error's text for the log, with anything that looks like a service key cut out. */
export function causeText(e: unknown): string {
  const raw = typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e) ?? String(e)
  return raw.replace(/Bearer\s+\S+/gi, 'Bearer …').replace(/\bsk-[A-Za-z0-9_-]{6,}/g, 'sk-…')
}

export function createSynthesizer(ports: SpeechPorts) {
  async function ensureParentDirectory(path: string): Promise<void> {
    const folder = await ports.parentOf(path)
    if (!folder) return
    try {
      await ports.ensureDirectoryExists(folder)
    } catch {
      throw new Error(MAKE_FOLDER_FAILED)
    }
  }

  async function localBaseUrl(): Promise<string> {
    const stored = ports.voice().local.baseUrl
    const base = stored || (await ports.settings()).local_model_base_url
    if (!base.endsWith('/')) return base
    const shortened = base.slice(0, -1)
    if (stored) ports.setLocalBaseUrl(shortened)
    return shortened
  }

  async function dispatch(text: string, outputPath: string, voiceName: string, rate: number, volume: number) {
    const voice = ports.voice()
    switch (voice.kind) {
      case 'clone':
        await ports.textToSpeech(text, outputPath, voice.cloudVoice, cloudOptions(rate, volume))
        return
      case 's1':
        await ports.generateAudioFromFishSpeech({
          tts_text: text,
          prompt_text: S1_PROMPT_TEXT,
          audio_file_path: (await ports.settings()).s1_sample_url,
          seed: 0,
          outputfile: outputPath,
        })
        return
      case 'cosyVoice': {
        const base = await localBaseUrl()
        const { referenceAudio, referenceText } = voice.local
        if (base.includes('9880')) {
          const result = await ports.generateTTS(
            {
              text,
              text_lang: 'zh',
              ref_audio_path: referenceAudio || (await ports.settings()).default_ref_audio,
              prompt_lang: 'zh',
              prompt_text: referenceText || '',
              text_split_method: 'cut5',
              media_type: 'wav',
              outputfile: outputPath,
            },
            base,
          )
          if (result?.success !== true) throw result?.error || 'the GPT-SoVITS server reported no success'
          return
        }
        const args: CosyVoiceArgs = {
          tts_text: text,
          mode_select: '3s极速复刻',
          prompt_text: referenceText || '',
          instruct_text: '',
          seed: 0,
          speed: 1,
          outputfile: outputPath,
          api_base_url: base,
        }
        if (referenceAudio) args.audio_file_path = referenceAudio
        await ports.generateAudioToCosyVice(args)
        return
      }
      default:
        await ports.runEdgeTts({
          text,
          outputfile: outputPath,
          voice: voiceName,
          rate: percentText(rate),
          volume: percentText(volume),
        })
    }
  }

  /** Writes the line's audio at `outputPath`; rejects with `SYNTHESIS_FAILED`. */
  async function synthesizeSpeech(text: string, outputPath: string, voice: string, rate: number, volume: number): Promise<void> {
    const kind = ports.voice().kind
    try {
      await ensureParentDirectory(outputPath)
      await dispatch(text, outputPath, voice, rate, volume)
      if ((await ports.fileSize(outputPath)) <= 0) throw 'the back-end reported success but wrote no audio'
    } catch (e) {
      ports.log(`speech synthesis (${kind || 'read-aloud'}) of ${outputPath} failed: ${causeText(e)}`)
      throw new Error(SYNTHESIS_FAILED)
    }
  }

  return { synthesizeSpeech, ensureParentDirectory }
}
