// Playback: which queued item plays next, the one player, the preload of the next file, the end
// and failure of each item, pause and resume, the text split and the translation of the current
// text.
//
// One player at a time: `itemLoaded` guards from the moment an item is taken, and a pick that
// has to look for an existing file on disk is guarded by `picking` from the moment it starts.
// Deferred picks go through one pending timer (the earliest wins), so that the item's end, a
// retry and a new reply never start two chains. An attempt that plays nothing (nothing found, the
// same text again, a missing file, a refused or failed play) counts as a miss; from the fourth
// miss in a row the next attempt waits longer, up to `MAX_RETRY_DELAY`, until an item plays to
// its end or new content arrives (`wake`).
import { isReplyFile, type EngineContext } from './context'
import type { AudioHandle, QueueItem } from './types'

export const MAIN_CONTENT_INTERVAL = 45 * 1000
export const MAX_RETRY_DELAY = 5000
const FREE_MISSES = 3

/** The current text split at the played share: {before, after}, in UTF-16 code units. */
export function splitDisplayText(text: string, percent: number): { before: string; after: string } {
  if (!text) return { before: '', after: '' }
  const share = Math.min(percent + 2, 100)
  const k = Math.max(0, Math.floor((text.length * share) / 100))
  return { before: text.substring(0, k), after: text.substring(k) }
}

export interface Playback {
  playNextAudio(): Promise<void>
  preloadNextAudio(): Promise<void>
  togglePause(): void
  /** new content was queued: try at once when nothing is loaded */
  wake(): void
  dropPreloaded(paths: string[]): void
  /** the stop's part: the player, the deferred picks, the preload cache */
  stop(): void
}

export function createPlayback(ctx: EngineContext, pickRandomExistingAudio: () => Promise<QueueItem | null>): Playback {
  const { state, ports } = ctx
  let player: AudioHandle | null = null
  let playerUrl: string | null = null
  let picking = -1
  let preloading = -1
  let nextTimer: unknown = null
  let nextAt = Infinity
  let misses = 0
  let preloadAgain = false
  /** an earlier file drawn while the current item plays, for a pick that finds both queues empty */
  let standby: QueueItem | null = null
  const revokes = new Set<string>()

  function scheduleNext(ms: number) {
    const at = ports.now() + ms
    if (nextTimer !== null) {
      if (nextAt <= at) return
      ctx.cancel(nextTimer)
    }
    nextAt = at
    nextTimer = ctx.later(() => {
      nextTimer = null
      nextAt = Infinity
      void playNextAudio()
    }, ms)
  }

  function miss(base: number) {
    misses++
    const delay = misses <= FREE_MISSES ? base : Math.min(Math.max(base, 200) * 2 ** (misses - FREE_MISSES), MAX_RETRY_DELAY)
    scheduleNext(delay)
  }

  function revokeLater(url: string) {
    revokes.add(url)
    ctx.later(() => {
      if (revokes.delete(url)) ports.player.revokeObjectUrl(url)
    }, 100)
  }

  function releasePreloaded(path: string) {
    const entry = ctx.preload.get(path)
    if (!entry) return
    ctx.preload.delete(path)
    ports.player.revokeObjectUrl(entry.url)
  }

  /** what the next pick may take: the head of either queue, or the stand-by when both are empty */
  const isHead = (path: string) =>
    state.priorityAudioQueue[0]?.path === path || state.audioQueue[0]?.path === path || standby?.path === path

  /** Keeps only entries that can still play next. */
  function prunePreloaded() {
    for (const path of [...ctx.preload.keys()]) if (!isHead(path)) releasePreloaded(path)
  }

  /** A reply taken off its queue without being played to its end: its file goes by the stop at the latest. */
  function dropReply(item: QueueItem, removeNow: boolean) {
    if (item.type !== 'barrage' && !isReplyFile(item.path)) return
    if (removeNow) {
      ctx.replyFilesToRemove.delete(item.path)
      void ctx.removeFiles([item.path])
    } else {
      ctx.replyFilesToRemove.add(item.path)
    }
  }

  function forgetPlayer() {
    if (player) player.stop()
    player = null
    if (playerUrl) ports.player.revokeObjectUrl(playerUrl)
    playerUrl = null
  }

  async function translateCurrentText(text: string, session: number) {
    if (!state.translationEnabled || !text || ports.chat.detectLanguage(text) === 'chinese') {
      state.translationVisible = false
      state.translatedText = ''
      state.translating = false
      return
    }
    state.translating = true
    state.translatedText = ''
    state.translationVisible = true
    const stillCurrent = () => session === ctx.session && state.currentText === text
    try {
      const answer = await ports.chat.translateToChinese(text)
      if (!stillCurrent()) return
      state.translatedText = answer
    } catch {
      if (stillCurrent()) state.translationVisible = false
    } finally {
      if (stillCurrent()) state.translating = false
    }
  }

  function attach(p: AudioHandle, item: QueueItem, url: string, session: number) {
    const mine = () => player === p && session === ctx.session
    p.on('loadedmetadata', () => {
      if (!mine()) return
      state.currentDuration = p.duration
      if (!p.paused) p.play().catch((e) => ports.log(`play after metadata refused: ${String(e)}`))
    })
    p.on('timeupdate', () => {
      if (!mine()) return
      state.playProgress = p.duration > 0 ? (p.currentTime / p.duration) * 100 : 0
      state.textSplit = splitDisplayText(state.currentText, state.playProgress)
    })
    p.on('ended', () => {
      if (!mine() || !state.isLive) return
      ctx.later(() => void preloadNextAudio(), 0)
      state.playProgress = 0
      state.textSplit = { before: '', after: '' }
      revokeLater(url)
      playerUrl = null
      state.playedCount++
      if (item.type !== 'barrage') state.contentPoolCount = state.audioQueue.length
      if (state.currentText) state.playedContentSet = new Set([...state.playedContentSet, state.currentText])
      state.currentPlayingText = ''
      if (item.type === 'barrage') dropReply(item, true)
      player = null
      // the element gives its media player back now, not when it is collected
      p.stop()
      state.itemLoaded = false
      misses = 0
      scheduleNext(50)
      if (state.currentText && item.type) state.playHistory.push({ type: item.type, text: state.currentText })
    })
    p.on('error', () => {
      if (!mine()) return
      revokeLater(url)
      playerUrl = null
      player = null
      p.stop()
      state.itemLoaded = false
      if (state.isLive) miss(50)
    })
  }

  async function sourceOf(item: QueueItem, session: number): Promise<{ url: string; duration: number } | null> {
    const cached = ctx.preload.get(item.path)
    if (cached) {
      ctx.preload.delete(item.path)
      return cached
    }
    try {
      if (!(await ports.files.fileExists(item.path))) return null
      const bytes = await ports.files.readBytes(item.path)
      if (session !== ctx.session) return null
      return { url: ports.player.createObjectUrl(bytes), duration: 0 }
    } catch {
      return null
    }
  }

  async function playNextAudio(): Promise<void> {
    if (state.itemLoaded || picking === ctx.session) return
    if (!state.isLive) {
      forgetPlayer()
      return
    }
    const session = ctx.session
    if (state.audioQueue.length === 0 && state.priorityAudioQueue.length === 0) {
      let found: QueueItem | null = standby
      standby = null
      if (!found) {
        picking = session
        try {
          found = await pickRandomExistingAudio()
        } catch {
          found = null
        } finally {
          if (picking === session) picking = -1
        }
      }
      if (!ctx.current(session) || state.itemLoaded) return
      if (!found) {
        miss(200)
        return
      }
      state.audioQueue.push(found)
    }

    state.itemLoaded = true
    state.playerVisible = true
    state.paused = false
    const now = ports.now()
    let item: QueueItem | undefined
    if (now - ctx.lastMainTime > MAIN_CONTENT_INTERVAL && state.audioQueue.length) {
      item = state.audioQueue.shift()
      ctx.lastMainTime = now
    } else if (state.priorityAudioQueue.length) {
      item = state.priorityAudioQueue.shift()
    } else if (state.audioQueue.length) {
      item = state.audioQueue.shift()
      ctx.lastMainTime = now
    }
    if (!item) {
      state.itemLoaded = false
      miss(200)
      return
    }
    // a preloaded file of a dropped or reordered item can no longer play next
    const keep = ctx.preload.get(item.path)
    if (keep) ctx.preload.delete(item.path)
    prunePreloaded()
    if (keep) ctx.preload.set(item.path, keep)

    if (item.text === state.currentText) {
      releasePreloaded(item.path)
      dropReply(item, true)
      state.itemLoaded = false
      if (state.audioQueue.length || state.priorityAudioQueue.length) scheduleNext(0)
      else miss(0)
      return
    }

    state.currentText = item.text
    state.currentPlayingText = item.text
    state.textSplit = { before: '', after: '' }
    void translateCurrentText(item.text, session)

    const source = await sourceOf(item, session)
    if (session !== ctx.session) {
      if (source) ports.player.revokeObjectUrl(source.url)
      return
    }
    if (!source) {
      dropReply(item, false)
      state.itemLoaded = false
      miss(50)
      return
    }
    if (source.duration) state.currentDuration = source.duration
    let p: AudioHandle | null = null
    try {
      p = ports.player.create(source.url)
      player = p
      playerUrl = source.url
      if (item.type === 'barrage') ctx.replyFilesToRemove.add(item.path)
      attach(p, item, source.url, session)
      await p.play()
      if (player !== p || session !== ctx.session) return
      ctx.later(() => void preloadNextAudio(), 0)
    } catch (e) {
      if (session !== ctx.session) return
      // the error handler dealt with this player already
      if (p && player !== p) return
      ports.log(`play refused: ${String(e)}`)
      ports.ui.message('warning', ctx.t('halvern.message.currentAudioPlayFailSkipping'))
      if (p) p.stop()
      if (player === p) {
        player = null
        playerUrl = null
      }
      revokeLater(source.url)
      dropReply(item, false)
      state.currentPlayingText = ''
      state.itemLoaded = false
      if (state.isLive) miss(50)
    }
  }

  /**
   * Reads one item's file into an object address and decodes it for its duration in a silent
   * element. (An element loaded ahead and started later is no good: the web view ends it as late as
   * it waited.)
   */
  async function prepare(item: QueueItem, session: number): Promise<void> {
    const bytes = await ports.files.readBytes(item.path)
    if (!ctx.current(session) || !isHead(item.path)) return
    const url = ports.player.createObjectUrl(bytes)
    let duration: number
    try {
      duration = await ports.player.probeDuration(url)
    } catch {
      ports.player.revokeObjectUrl(url)
      return
    }
    // a late preload is released, never stored
    if (!ctx.current(session) || !isHead(item.path) || ctx.preload.has(item.path)) {
      ports.player.revokeObjectUrl(url)
      return
    }
    ctx.preload.set(item.path, { url, duration })
  }

  /** An earlier file for a pick that will find both queues empty, other than the current text. */
  async function drawStandby(session: number): Promise<void> {
    for (let draw = 0; draw < FREE_MISSES && !standby; draw++) {
      const found = await pickRandomExistingAudio().catch(() => null)
      if (!ctx.current(session) || !found) return
      if (state.audioQueue.length || state.priorityAudioQueue.length) return
      if (found.text !== state.currentText) standby = found
    }
  }

  /**
   * Loads what the next pick may take while the current item plays: the head of the reply queue
   * and the head of the main queue (the pick chooses between them when it runs), or, with both
   * queues empty, an earlier file drawn ahead. New content queued meanwhile makes it run again.
   */
  async function preloadNextAudio(): Promise<void> {
    if (!state.isLive) return
    if (preloading === ctx.session) {
      preloadAgain = true
      return
    }
    const session = ctx.session
    preloading = session
    try {
      do {
        preloadAgain = false
        if (!state.audioQueue.length && !state.priorityAudioQueue.length && !standby) await drawStandby(session)
        const heads = [state.priorityAudioQueue[0], state.audioQueue[0], standby]
        for (const next of heads) {
          if (!ctx.current(session)) return
          if (!next || ctx.preload.has(next.path) || !isHead(next.path)) continue
          try {
            await prepare(next, session)
          } catch {
            // a preload that fails only costs the read at the pick
          }
        }
      } while (preloadAgain && ctx.current(session))
    } finally {
      if (preloading === session) preloading = -1
    }
  }

  return {
    playNextAudio,
    preloadNextAudio,
    togglePause() {
      if (state.paused) {
        state.paused = false
        if (player) player.play().catch((e) => ports.log(`resume refused: ${String(e)}`))
        else void playNextAudio()
      } else {
        state.paused = true
        player?.pause()
      }
    },
    wake() {
      if (!state.isLive) return
      if (!state.itemLoaded) scheduleNext(0)
      else ctx.later(() => void preloadNextAudio(), 0)
    },
    dropPreloaded(paths) {
      for (const p of paths) releasePreloaded(p)
    },
    stop() {
      forgetPlayer()
      for (const url of revokes) ports.player.revokeObjectUrl(url)
      revokes.clear()
      for (const path of [...ctx.preload.keys()]) releasePreloaded(path)
      nextTimer = null
      nextAt = Infinity
      misses = 0
      picking = -1
      preloading = -1
      preloadAgain = false
      standby = null
    },
  }
}
