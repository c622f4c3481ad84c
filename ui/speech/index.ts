// The speech-server clients the live engine's synthesis dispatch calls, bound to the program's
// own services. The CosyVoice upload cache is read from local storage when this module loads.
import { createCosyVoice } from './clients/cosyVoice'
import { createFishSpeech } from './clients/fishSpeech'
import { GPTSoVITSClient, type TTSParams, type TTSResult } from './clients/gptSoVITS'
import { hostSpeechPorts } from './clients/ports'

export type { FishSpeechParams } from './clients/fishSpeech'
export type { CosyVoiceParams, UploadedFile } from './clients/cosyVoice'
export type { TTSParams, TTSResult, SwitchResult } from './clients/gptSoVITS'
export { GPTSoVITSClient } from './clients/gptSoVITS'
export type { SpeechPorts } from './clients/ports'

const ports = hostSpeechPorts()
const fish = createFishSpeech(ports)
const cosy = createCosyVoice(ports)

/** Writes the audio of `tts_text` at `outputfile`; rejects with the cause otherwise. */
export const generateAudioFromFishSpeech = fish.generateAudioFromFishSpeech
/** Writes the audio at `outputfile` and resolves with its path; rejects with the cause otherwise. */
export const generateAudioToCosyVice = cosy.generateAudioToCosyVice
export const uploadLocalFileToGradio = cosy.uploadLocalFileToGradio

/** The one GPT-SoVITS client; its address is the configured one unless a call names another. */
export const gptSoVITSClient = new GPTSoVITSClient(ports)
/** `success` tells the outcome; rejects only when a reference recording cannot be made local. */
export const generateTTS = (params: TTSParams, base?: string): Promise<TTSResult> => gptSoVITSClient.generateTTS(params, base)
