// The live engine: its state, the start (demo fill, the search for earlier audio, the host's
// choice, the initial generation), the timers, the stop and the deletion of the project's files.
// Playback, refill, replies and synthesis live beside it; see ./types.ts for the ports.
//
// Stop means stop: the stop raises the live-session counter, clears every timer of the engine,
// forgets the player (and `itemLoaded`, so that the next live plays), empties the queues and
// removes every reply file it knows of, queued or taken off the queue. Whatever was in flight
// finds the counter changed at its next await and drops its result.
import { reactive } from 'vue'
import { parseScript } from '../project/record'
import { createContext, isReplyFile, type EngineContext } from './context'
import { createInteraction } from './interaction'
import { createNamer, synthesizeLine } from './lines'
import { createPlayback } from './playback'
import { CACHE_CLEANUP_INTERVAL, QUEUE_CHECK_INTERVAL, createRefill } from './refill'
import { loadExistingAudio, pickRandomExistingAudio } from './search'
import type { EnginePorts, EngineState, LiveEngine, QueueItem } from './types'

export const LIVE_STATUS_EVENT = 'live-streaming-status'

/** The caption key of the progress dialog for a percentage. */
export function initCaptionKey(progress: number): string {
  const steps: [number, string][] = [
    [12, 'connectCore'],
    [24, 'learnProject'],
    [37, 'injectPersona'],
    [49, 'buildLanguageModel'],
    [62, 'wakeInsights'],
    [74, 'calibrateMultilingual'],
    [87, 'generateVoice'],
    [100, 'almostWork'],
  ]
  if (progress >= 0 && progress <= 100) {
    for (const [top, key] of steps) if (progress <= top) return `halvern.init.step.${key}`
  }
  return 'halvern.init.step.initializing'
}

function initialState(): EngineState {
  return {
    isLive: false,
    audioQueue: [],
    priorityAudioQueue: [],
    playedContentSet: new Set(),
    playHistory: [],
    currentText: '',
    currentPlayingText: '',
    contentPoolCount: 0,
    playedCount: 0,
    itemLoaded: false,
    paused: false,
    startLoading: false,
    initDialogVisible: false,
    initProgress: 0,
    initCancelled: false,
    existingAudioDialogVisible: false,
    existingAudio: { audioCount: 0, projectName: '', audioQueue: [], folder: '' },
    liveDurationSeconds: 0,
    playerVisible: false,
    playProgress: 0,
    currentDuration: 0,
    textSplit: { before: '', after: '' },
    translationEnabled: false,
    translatedText: '',
    translationVisible: false,
    translating: false,
    intervalMode: 'auto',
    manualInterval: 6,
    interactionInterval: 1000,
  }
}

export interface EngineInternals {
  ctx: EngineContext
  generateInitialAudio(): Promise<void>
  continueLiveStreaming(): Promise<void>
  playNextAudio(): Promise<void>
  preloadNextAudio(): Promise<void>
  runInteractionTick(): Promise<void>
  checkMainQueue(): void
  refillMainQueue(): Promise<void>
  getFissionContents(category: string, text: string, projectInfo: string, language: string): Promise<string[]>
}

export function createLiveEngine(ports: EnginePorts): LiveEngine & { internals: EngineInternals } {
  const state = reactive(initialState()) as EngineState
  const ctx = createContext(ports, state)
  const playback = createPlayback(ctx, () => pickRandomExistingAudio(ctx))
  const refill = createRefill(ctx, playback.wake)
  const interaction = createInteraction(ctx, playback)
  const { ui, files, store, drawer } = ports
  const t = ctx.t
  let durationTimer: unknown = null

  function setLive(on: boolean) {
    if (state.isLive === on) return
    state.isLive = on
    ui.emit(LIVE_STATUS_EVENT, on)
  }

  function stopDuration() {
    if (durationTimer !== null) ports.timers.clearInterval(durationTimer)
    durationTimer = null
  }

  function startTimers() {
    interaction.startTimer()
    ctx.every(() => {
      if (state.isLive) refill.checkMainQueue()
    }, QUEUE_CHECK_INTERVAL)
    ctx.every(() => refill.cleanupFissionCache(), CACHE_CLEANUP_INTERVAL)
  }

  async function dayFolder(): Promise<string> {
    const { project, audioRoot } = drawer.read()
    return store.getProjectAudioPath(project.name, audioRoot)
  }

  function halt() {
    ctx.session++
    setLive(false)
    state.initDialogVisible = false
    ctx.clearTimers()
    interaction.stop()
    stopDuration()
    playback.stop()
    state.playerVisible = false
    state.itemLoaded = false
    state.paused = false
    state.currentText = ''
    state.currentPlayingText = ''
    state.textSplit = { before: '', after: '' }
    state.startLoading = false
    state.playedCount = 0
    state.playProgress = 0
    state.currentDuration = 0
    state.translationVisible = false
    state.translatedText = ''
    state.translating = false
  }

  async function stopLiveStreaming(): Promise<void> {
    halt()
    state.audioQueue = []
    state.playedContentSet = new Set()
    const replyFiles = new Set([...state.priorityAudioQueue.map((i) => i.path), ...ctx.replyFilesToRemove])
    state.priorityAudioQueue = []
    ctx.replyFilesToRemove.clear()
    await ctx.removeFiles(replyFiles)
    await new Promise<void>((resolve) => ports.timers.setTimeout(resolve, 100))
  }

  async function generateInitialAudio(): Promise<void> {
    const session = ctx.session
    state.startLoading = true
    state.initCancelled = false
    const inputs = drawer.read()
    if (!inputs.project.referenceSpeech.trim()) {
      state.startLoading = false
      setLive(false)
      ui.message('error', t('halvern.message.generateScriptFirst'))
      return
    }
    state.initProgress = 0
    state.initDialogVisible = true
    let folder: string
    try {
      folder = await store.getProjectAudioPath(inputs.project.name, inputs.audioRoot)
      await files.ensureDirectoryExists(folder)
    } catch {
      if (session !== ctx.session) return
      ui.message('error', t('halvern.message.createAudioDirFail'))
      state.initDialogVisible = false
      state.startLoading = false
      return
    }
    if (session !== ctx.session) return
    try {
      const entries = parseScript(inputs.project.referenceSpeech)
      const total = entries.length
      let done = 0
      const namer = await createNamer(ctx, inputs, folder)
      if (session !== ctx.session) return
      state.contentPoolCount = 0
      setLive(true)
      for (const entry of entries) {
        if (state.initCancelled || !ctx.current(session)) {
          if (session === ctx.session) {
            state.startLoading = false
            setLive(false)
            state.initDialogVisible = false
          }
          return
        }
        if (entry.category && entry.text) {
          const target = await namer.claim()
          const item = await synthesizeLine(ctx, session, { text: entry.text, type: entry.category }, { ...target, folder }, inputs)
          if (item === 'stopped') return
          if (!item) {
            ui.message('error', t('halvern.message.generateAudioFail'))
          } else {
            state.audioQueue.push(item)
            namer.commit()
            state.contentPoolCount++
          }
        }
        done++
        state.initProgress = Math.round((done / total) * 100)
      }
      if (state.initCancelled || !ctx.current(session)) return
      state.startLoading = false
      state.initDialogVisible = false
      startTimers()
      await playback.playNextAudio()
      if (session !== ctx.session) return
      ui.message('success', t('halvern.message.startLive'))
    } catch (e) {
      if (session !== ctx.session) return
      ports.log(`the initial generation failed: ${String(e)}`)
      state.initDialogVisible = false
      ui.message('error', t('halvern.message.startLiveFail'))
      await stopLiveStreaming()
    }
  }

  async function continueLiveStreaming(): Promise<void> {
    const session = ctx.session
    state.startLoading = false
    setLive(true)
    try {
      const folder = await dayFolder()
      const names = await files.listAudioFiles(folder)
      const replies = await Promise.all(
        names.filter((n) => n.startsWith('priority_')).map((n) => files.inFolder(folder, n)),
      )
      await ctx.removeFiles(replies)
    } catch {
      // reply files left behind are skipped by every search anyway
    }
    if (!ctx.current(session)) return
    startTimers()
    try {
      await playback.playNextAudio()
      if (session !== ctx.session) return
      ui.message('success', t('halvern.message.startLive'))
    } catch {
      if (session !== ctx.session) return
      ui.message('error', t('halvern.message.startPlayFail'))
      await stopLiveStreaming()
    }
  }

  /** 'deleted', 'failed' (the message is shown) or 'cancelled' (the host said no). */
  async function deleteFiles(): Promise<'deleted' | 'failed' | 'cancelled'> {
    const { project, audioRoot } = drawer.read()
    // an empty name's folder is the audio root itself
    if (!project.name) {
      ui.message('error', t('halvern.message.deleteProjectFilesFail'))
      return 'failed'
    }
    const answer = await ui.confirm({
      kind: 'warning',
      title: t('common.warning'),
      message: `${t('halvern.message.deleteProjectFilesConfirm')} (${project.name})`,
      confirmText: t('common.confirm'),
      cancelText: t('common.cancel'),
    })
    if (answer !== 'confirm') return 'cancelled'
    try {
      await files.deleteDirectory(await store.getDelPath(project.name, audioRoot))
    } catch (e) {
      ports.log(`deleting the project's files failed: ${String(e)}`)
      ui.message('error', t('halvern.message.deleteProjectFilesFail'))
      return 'failed'
    }
    state.playHistory = []
    state.audioQueue = []
    state.contentPoolCount = 0
    state.playedContentSet = new Set()
    state.priorityAudioQueue = []
    ui.message('success', t('halvern.message.deleteProjectFilesSuccess'))
    return 'deleted'
  }

  async function regenerateProjectAudio(): Promise<void> {
    try {
      if ((await deleteFiles()) === 'cancelled') return
      state.audioQueue = []
      state.contentPoolCount = 0
      state.playedContentSet = new Set()
      state.priorityAudioQueue = []
      await generateInitialAudio()
    } catch {
      ui.message('error', t('halvern.message.regenerateFail'))
    }
  }

  async function toggleLiveStreaming(): Promise<void> {
    if (state.isLive) {
      await stopLiveStreaming()
      state.liveDurationSeconds = 0
      return
    }
    if (state.startLoading) return
    let inputs = drawer.read()
    if (!inputs.signedIn) {
      ui.openLogin()
      return
    }
    if (!inputs.project.referenceSpeech.trim()) {
      const answer = await ui.confirm({
        kind: 'warning',
        title: t('halvern.guide.title'),
        message: t('halvern.guide.missingScript'),
        confirmText: t('halvern.guide.oneClickDemo'),
        cancelText: t('halvern.guide.goSettings'),
      })
      if (answer === 'cancel') drawer.openSettings(inputs.project.name.trim() ? 'script' : 'project')
      if (answer !== 'confirm') return
      drawer.fillDemoContent()
      ui.message('success', t('halvern.guide.demoReady'))
      inputs = drawer.read()
    }
    await stopLiveStreaming()
    const session = ctx.session
    state.initCancelled = false
    state.liveDurationSeconds = 0
    durationTimer = ports.timers.setInterval(() => {
      state.liveDurationSeconds++
    }, 1000)
    let folder: string
    try {
      folder = await store.getProjectAudioPath(inputs.project.name, inputs.audioRoot)
      await files.ensureDirectoryExists(folder)
    } catch {
      if (session !== ctx.session) return
      stopDuration()
      ui.message('error', t('halvern.message.createAudioDirFail'))
      return
    }
    if (session !== ctx.session) return
    const found = await loadExistingAudio(ctx)
    if (session !== ctx.session) return
    if (found) {
      state.existingAudio = {
        audioCount: state.contentPoolCount,
        projectName: inputs.project.name,
        audioQueue: state.audioQueue,
        folder,
      }
      state.existingAudioDialogVisible = true
    } else {
      await generateInitialAudio()
    }
  }

  return {
    state,
    toggleLiveStreaming,
    stopLiveStreaming,
    togglePause: () => playback.togglePause(),
    setTranslationEnabled(on) {
      state.translationEnabled = on
    },
    setIntervalMode: (mode) => interaction.setIntervalMode(mode),
    setManualInterval: (seconds) => interaction.setManualInterval(seconds),
    async deleteProjectFiles() {
      return (await deleteFiles()) === 'deleted'
    },
    async onExistingAudioChoice(choice) {
      state.existingAudioDialogVisible = false
      if (choice === 'continue') await continueLiveStreaming()
      else if (choice === 'regenerate') await regenerateProjectAudio()
    },
    async onDeduplicationComplete(items: QueueItem[]) {
      state.existingAudioDialogVisible = false
      if (!Array.isArray(items)) return
      state.audioQueue = items.filter((i) => !isReplyFile(i.path))
      state.contentPoolCount = state.audioQueue.length
      await continueLiveStreaming()
    },
    closeExistingAudioDialog() {
      // nothing starts, so the live's counter stops too
      state.existingAudioDialogVisible = false
      if (!state.isLive) stopDuration()
    },
    async cancelInitialGeneration() {
      const answer = await ui.confirm({
        kind: 'warning',
        title: t('common.tip'),
        message: t('halvern.init.cancelConfirmMsg'),
        confirmText: t('common.confirm'),
        cancelText: t('common.cancel'),
      })
      if (answer !== 'confirm') return
      state.initCancelled = true
      await stopLiveStreaming()
      state.initDialogVisible = false
    },
    resetPlayHistory() {
      state.playHistory = []
    },
    dropPreloaded: (paths) => playback.dropPreloaded(paths),
    dispose() {
      halt()
      ports.chat.clearTranslationCache?.()
    },
    internals: {
      ctx,
      generateInitialAudio,
      continueLiveStreaming,
      playNextAudio: playback.playNextAudio,
      preloadNextAudio: playback.preloadNextAudio,
      runInteractionTick: interaction.runInteractionTick,
      checkMainQueue: refill.checkMainQueue,
      refillMainQueue: refill.refillMainQueue,
      getFissionContents: refill.getFissionContents,
    },
  }
}
