// The live engine's ports, its reactive state and the controls the live-room page calls.
//
// The engine is one object made by `createLiveEngine(ports)`. Every collaborator is a port, so
// that a test drives a whole live with fake timers: the clock, the timers, the random source, the
// file commands, the audio store, the chat services, the speech dispatch, the audio player and the
// page's dialogs and messages. The page shows `engine.state` and calls the controls; it adds no
// scheduling rules of its own.
import type { Anchor, Project } from '../project/record'
import type { CheckResult, QueueItem, UpdateResult } from '../project/audioStore'
import type { LiveMessage } from '@/connectors/messageItems'
import type { Timers } from '@/connectors/douyin/SocketCli'

export type { QueueItem, Timers, LiveMessage }

export type IntervalMode = 'auto' | 'manual'

/** What the engine reads from the settings drawer, at the moment it needs it. */
export interface EngineInputs {
  project: Project
  anchor: Anchor
  /** the voice identifier of the kind "clone" */
  cloudVoice: string
  /** the audio root (absolute) */
  audioRoot: string
  /** label of the anchor's language for the chat prompts, e.g. "中文" */
  languageLabel: string
  /** kinds of room messages to answer ("chat", "gift", ...) */
  replyKinds: string[]
  /** the live-room page's message list, oldest first */
  messages: LiveMessage[]
  /** the local speech model's settings (kind "cosyVoice") */
  local: LocalModelSettings
  /** an account token is stored */
  signedIn: boolean
}

export interface LocalModelSettings {
  baseUrl: string
  referenceAudio: string
  referenceText: string
}

/** The drawer's side of the engine: its fields and what the engine may change in them. */
export interface DrawerPort {
  read(): EngineInputs
  /** fills blank project, anchor and script fields with the demo texts of the current locale */
  fillDemoContent(): void
  /** stores the local model's base address (after a trailing "/" was removed) */
  setLocalBaseUrl(url: string): void
  /** opens the settings drawer on a tab */
  openSettings(tab: 'project' | 'script'): void
}

export type ConfirmAnswer = 'confirm' | 'cancel' | 'close'

export interface ConfirmBox {
  kind: 'warning'
  title: string
  message: string
  confirmText: string
  cancelText: string
}

/** The page's messages and boxes; texts arrive already translated. */
export interface UiPort {
  t(key: string): string
  message(kind: 'success' | 'warning' | 'error' | 'info', text: string): void
  confirm(box: ConfirmBox): Promise<ConfirmAnswer>
  openLogin(): void
  /** the in-page bus ("live-streaming-status") */
  emit(event: string, payload: unknown): void
}

/** The core's file and folder commands the engine calls. */
export interface EngineFilePort {
  ensureDirectoryExists(path: string): Promise<void>
  listDirectories(path: string): Promise<string[]>
  deleteDirectory(path: string): Promise<void>
  listAudioFiles(path: string): Promise<string[]>
  fileExists(path: string): Promise<boolean>
  /** a file's bytes (window host's file service) */
  readBytes(path: string): Promise<Uint8Array>
  /** removes a file (window host's file service) */
  removeFile(path: string): Promise<void>
  /** the path of a file in a folder */
  inFolder(folder: string, name: string): Promise<string>
  /** `base`, then each name followed by the separator (host path helper) */
  folderPath(base: string, ...names: string[]): Promise<string>
}

/** The audio store of the page (ui/live/project/audioStore.ts, the one bound instance). */
export interface EngineStorePort {
  getProjectAudioPath(projectName: string, root: string): Promise<string>
  getDelPath(projectName: string, root: string): Promise<string>
  saveAudioMapping(fileName: string, text: string, type: string, folder: string): Promise<UpdateResult>
  checkExistingAudioFiles(folder: string, exclude?: Set<string>): Promise<CheckResult>
  nextScriptNumber(projectName: string, root: string): Promise<number>
}

/** The chat services (`LiveLLMService`, `TranslationService`). */
export interface ChatPort {
  fissionLiveContextString(seed: string, category: string, projectInfo: string, language: string): Promise<string>
  getBarrageInteractionPrompt(
    kind: 'barrage',
    anchorName: string,
    anchorGoal: string,
    anchorTraits: string,
    projectInfo: string,
    language: string,
    batchText: string,
    history: string,
  ): Promise<string>
  detectLanguage(text: string): 'chinese' | 'other'
  translateToChinese(text: string): Promise<string>
  /** the translation cache goes with the page */
  clearTranslationCache?(): void
}

/** One line to speech; rejects with one error text. See ./synthesis.ts. */
export type SynthesizeSpeech = (text: string, outputPath: string, voice: string, rate: number, volume: number) => Promise<void>

export type PlayerEvent = 'loadedmetadata' | 'timeupdate' | 'ended' | 'error'

/** One audio element. */
export interface AudioHandle {
  play(): Promise<void>
  pause(): void
  /** pause, rewind and drop the source */
  stop(): void
  readonly paused: boolean
  readonly duration: number
  readonly currentTime: number
  on(event: PlayerEvent, handler: () => void): void
}

/** The web view's audio: elements fed from object addresses of a file's bytes. */
export interface PlayerPort {
  /** an object address of the bytes as an "audio/mpeg" object */
  createObjectUrl(bytes: Uint8Array): string
  revokeObjectUrl(url: string): void
  create(url: string): AudioHandle
  /** loads the address into a silent element until its metadata arrives: its duration in seconds */
  probeDuration(url: string): Promise<number>
}

export interface EnginePorts {
  now(): number
  timers: Timers
  random(): number
  files: EngineFilePort
  store: EngineStorePort
  chat: ChatPort
  synthesize: SynthesizeSpeech
  player: PlayerPort
  drawer: DrawerPort
  ui: UiPort
  /** where the engine logs causes the host is not shown (never a key) */
  log(message: string): void
}

/** The state the live-room page shows (reactive). */
export interface EngineState {
  isLive: boolean
  audioQueue: QueueItem[]
  priorityAudioQueue: QueueItem[]
  playedContentSet: Set<string>
  playHistory: { type: string; text: string }[]
  currentText: string
  currentPlayingText: string
  contentPoolCount: number
  playedCount: number
  itemLoaded: boolean
  paused: boolean
  startLoading: boolean
  initDialogVisible: boolean
  initProgress: number
  initCancelled: boolean
  existingAudioDialogVisible: boolean
  /** what the existing-audio dialog shows */
  existingAudio: { audioCount: number; projectName: string; audioQueue: QueueItem[]; folder: string }
  liveDurationSeconds: number
  /** the player area */
  playerVisible: boolean
  playProgress: number
  currentDuration: number
  textSplit: { before: string; after: string }
  translationEnabled: boolean
  translatedText: string
  translationVisible: boolean
  translating: boolean
  /** the interaction replies */
  intervalMode: IntervalMode
  manualInterval: number
  interactionInterval: number
}

export interface LiveEngine {
  readonly state: EngineState
  /** the start/stop button */
  toggleLiveStreaming(): Promise<void>
  stopLiveStreaming(): Promise<void>
  /** the play/pause button */
  togglePause(): void
  setTranslationEnabled(on: boolean): void
  setIntervalMode(mode: IntervalMode): void
  /** whole seconds, 3 to 600 */
  setManualInterval(seconds: number): void
  /** the confirmed deletion of the project's folder */
  deleteProjectFiles(): Promise<boolean>
  /** the existing-audio dialog: its choice, its de-duplicated list, its close */
  onExistingAudioChoice(choice: 'continue' | 'regenerate'): Promise<void>
  onDeduplicationComplete(items: QueueItem[]): Promise<void>
  closeExistingAudioDialog(): void
  /** the progress dialog's confirmed cancel */
  cancelInitialGeneration(): Promise<void>
  /** empties the play history (project loaded or started, login, files deleted) */
  resetPlayHistory(): void
  /** releases preloaded files of these paths (the content list deleted them) */
  dropPreloaded(paths: string[]): void
  /** the page is left: timers, player and preload cache go */
  dispose(): void
}
