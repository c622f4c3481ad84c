// A test page for the end-to-end tests: the speech-server clients as the live engine imports them,
// on the program's own services, and a player of a saved file in the web view's audio element.
import { emit, files } from '@/host'
import { generateAudioFromFishSpeech, generateAudioToCosyVice, generateTTS } from '@/speech'

/** Plays the file as the engine does (its bytes as an "audio/mpeg" object); resolves with the seconds played. */
async function play(path: string): Promise<number> {
  const bytes = await files.readAudioFile(path)
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'audio/mpeg' }))
  const audio = new Audio(url)
  try {
    await new Promise<void>((resolve, reject) => {
      audio.addEventListener('ended', () => resolve())
      audio.addEventListener('error', () => reject(`cannot play ${path}: ${audio.error?.code}`))
      audio.play().catch(reject)
    })
    return audio.duration
  } finally {
    URL.revokeObjectURL(url)
  }
}

Object.assign(window, { speechTest: { generateAudioFromFishSpeech, generateAudioToCosyVice, generateTTS, play } })
setTimeout(() => void emit('frontend-ready').catch(() => {}), 300)
