// The page's parts of the core's settings: the shell's ("page" → "shell") and the speech
// servers' ("page" → "speech").
import { pageSettings } from '@/host'

export interface ShellSettings {
  /** base address of the account server: scheme, host and port */
  account_base_url: string
  /** a replacement for the built-in signing-script stand-in: a file path, or empty */
  signing_script: string
}

export async function shellSettings(): Promise<ShellSettings> {
  const s = (await pageSettings())?.shell ?? {}
  return {
    account_base_url: typeof s.account_base_url === 'string' ? s.account_base_url : '',
    signing_script: typeof s.signing_script === 'string' ? s.signing_script : '',
  }
}

export interface SpeechSettings {
  /** base address of the Fish-Speech server (a Gradio application) */
  fish_speech_base_url: string
  /** base address of the CosyVoice server when the caller names none */
  cosy_voice_base_url: string
  /** base address of the GPT-SoVITS server when the caller names none */
  gpt_sovits_base_url: string
  /** the local-model base address until the host enters one */
  local_model_base_url: string
  /** address of the sample recording the "s1" voice speaks like; empty: the server's own voice */
  s1_sample_url: string
  /** reference file the GPT-SoVITS server is given when the host chose none */
  default_ref_audio: string
}

const SPEECH_KEYS = [
  'fish_speech_base_url',
  'cosy_voice_base_url',
  'gpt_sovits_base_url',
  'local_model_base_url',
  's1_sample_url',
  'default_ref_audio',
] as const

export async function speechSettings(): Promise<SpeechSettings> {
  const s = (await pageSettings())?.speech ?? {}
  const out = {} as SpeechSettings
  for (const k of SPEECH_KEYS) out[k] = typeof s[k] === 'string' ? s[k] : ''
  return out
}
