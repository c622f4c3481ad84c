// The engine bound to the program: the core's file commands and the window host's file service,
// the one audio store, the chat and translation services, the speech dispatch over the
// read-aloud command, the cloud voice and the speech-server clients, the web view's audio, and
// the page's messages and bus. The live-room page hands in its drawer.
import { getCurrentInstance, onBeforeUnmount } from 'vue'
import { ElMessage, ElMessageBox } from 'element-plus'
import { files, fs, invoke, path } from '@/host'
import { emitter } from '@/base/emitter'
import { t } from '@/base/i18n'
import { speechSettings } from '@/base/settings'
import { generateAudioFromFishSpeech, generateAudioToCosyVice, generateTTS } from '@/speech'
import LiveLLMService from '../LiveLLMService'
import TranslationService from '../TranslationService'
import { audioStore } from '../projectUtils'
import { createLiveEngine } from './engine'
import { createSynthesizer, type SpeechPorts } from './synthesis'
import type { ConfirmAnswer, DrawerPort, EnginePorts, LiveEngine, UiPort } from './types'
import { webAudioPlayer } from './webAudio'

const log = (m: string) => console.error(`live engine: ${m}`)

async function parentOf(p: string): Promise<string> {
  const i = p.lastIndexOf(await path.sep())
  return i < 0 ? '' : p.substring(0, i)
}

export const pageUi: UiPort = {
  t,
  message: (kind, text) => void ElMessage({ type: kind, message: text }),
  async confirm(box): Promise<ConfirmAnswer> {
    try {
      await ElMessageBox.confirm(box.message, box.title, {
        type: box.kind,
        confirmButtonText: box.confirmText,
        cancelButtonText: box.cancelText,
        distinguishCancelAndClose: true,
      })
      return 'confirm'
    } catch (action) {
      return action === 'cancel' ? 'cancel' : 'close'
    }
  },
  openLogin: () => emitter.emit('open-login'),
  emit: (event, payload) => emitter.emit(event, payload),
}

/** The speech dispatch's ports for a drawer. */
export function hostSpeechDispatchPorts(drawer: DrawerPort): SpeechPorts {
  const llm = new LiveLLMService()
  return {
    ensureDirectoryExists: files.ensureDirectoryExists,
    parentOf,
    runEdgeTts: (args) => invoke('run_edge_tts', { ...args }),
    textToSpeech: (text, outputPath, voice, options) => llm.textToSpeech(text, outputPath, voice, options),
    generateAudioFromFishSpeech: (args) => generateAudioFromFishSpeech({ ...args }),
    generateAudioToCosyVice: (args) => generateAudioToCosyVice(args),
    generateTTS: (params, base) => generateTTS(params, base),
    fileSize: async (p) => {
      try {
        return (await fs.readFile(p)).length
      } catch {
        return 0
      }
    },
    settings: speechSettings,
    voice: () => {
      const d = drawer.read()
      return { kind: d.anchor.sex, cloudVoice: d.cloudVoice, local: d.local }
    },
    setLocalBaseUrl: (url) => drawer.setLocalBaseUrl(url),
    log,
  }
}

export function hostEnginePorts(drawer: DrawerPort, ui: UiPort = pageUi): EnginePorts {
  const llm = new LiveLLMService()
  const translation = TranslationService.getInstance()
  return {
    now: () => Date.now(),
    timers: {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
    },
    random: Math.random,
    files: {
      ensureDirectoryExists: files.ensureDirectoryExists,
      listDirectories: files.listDirectories,
      deleteDirectory: files.deleteDirectory,
      listAudioFiles: files.listAudioFiles,
      fileExists: files.fileExists,
      readBytes: fs.readFile,
      removeFile: fs.remove,
      inFolder: path.inFolder,
      folderPath: path.folderPath,
    },
    store: audioStore,
    chat: {
      fissionLiveContextString: (...a) => llm.fissionLiveContextString(...a),
      getBarrageInteractionPrompt: (...a) => llm.getBarrageInteractionPrompt(...a),
      detectLanguage: (text) => translation.detectLanguage(text),
      translateToChinese: (text) => translation.translateToChinese(text),
      clearTranslationCache: () => translation.clearCache(),
    },
    synthesize: createSynthesizer(hostSpeechDispatchPorts(drawer)).synthesizeSpeech,
    player: webAudioPlayer(),
    drawer,
    ui,
    log,
  }
}

/**
 * The live engine of a page: made with the program's ports and the page's drawer; when called in
 * a component's set-up, it is disposed of when the component unmounts.
 */
export function useLiveEngine(drawer: DrawerPort, ui: UiPort = pageUi): LiveEngine {
  const engine = createLiveEngine(hostEnginePorts(drawer, ui))
  if (getCurrentInstance()) onBeforeUnmount(() => engine.dispose())
  return engine
}
