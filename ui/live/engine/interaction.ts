// Interaction replies: at each tick the room messages of the reply kinds that arrived within the
// last interval go to the chat model's reply prompt; at most two lines of the answer become reply
// files that play ahead of the script. In the automatic mode the interval follows the number of
// replies waiting.
//
// Viewers' names and messages are data in the prompt: each is cut to a length, kept on one line,
// and its braces are replaced by full-width ones so that it cannot close the "{...}" block around
// the batch. A request that fails makes the next one wait, twice as long each time up to a minute.
//
// Windows follow one another: a tick's window reaches back to where the last batch was read (at
// most two intervals back), so that messages that arrive while a tick waits for its answer, or
// while the timer's period is twice the interval, are in the next batch, not lost, and no message
// is in two batches.
import { generateProjectInfo } from '../project/record'
import type { EngineContext } from './context'
import type { Playback } from './playback'
import type { IntervalMode, LiveMessage } from './types'

export const MIN_INTERVAL = 1000
export const MAX_INTERVAL = 120000
export const INTERVAL_STEP = 3000
export const AUTO_INTERVAL = 6000
export const MIN_MANUAL_SECONDS = 3
export const MAX_MANUAL_SECONDS = 600
export const NAME_CAP = 40
export const MESSAGE_CAP = 200
/** the newest messages of a window that go into one request */
export const BATCH_CAP = 30
export const MAX_FAILURE_PAUSE = 60 * 1000

/** A viewer's text as prompt data: one line, at most `cap` code points, no braces. */
export function promptData(text: string, cap: number): string {
  const one = String(text ?? '')
    .replace(/[\r\n\u2028\u2029]+/g, ' ')
    .replace(/\{/g, '｛')
    .replace(/\}/g, '｝')
  const points = [...one]
  return points.length > cap ? points.slice(0, cap).join('') + '…' : one
}

export function batchLine(m: LiveMessage): string {
  const name = promptData(String(m.name ?? '').replace(/\*/g, '').replace(/\[系统\]/g, ''), NAME_CAP)
  return `[type]: ${m.type}, [Name]: ${name}, [Message]: ${promptData(m.msg, MESSAGE_CAP)}`
}

export interface Interaction {
  runInteractionTick(): Promise<void>
  startTimer(): void
  setIntervalMode(mode: IntervalMode): void
  setManualInterval(seconds: number): void
  /** the stop's part */
  stop(): void
}

export function createInteraction(ctx: EngineContext, playback: Playback): Interaction {
  const { state, ports } = ctx
  let timer: unknown = null
  let ticking = -1
  let busyTicks = 0
  let idleTicks = 0
  let failures = 0
  let quietUntil = 0
  /** the first moment not covered by a batch read so far (none read yet: the window is one interval) */
  let readUpTo = Infinity

  function schedule(period: number) {
    if (timer !== null) ctx.cancelEvery(timer)
    timer = ctx.every(() => {
      if (state.isLive) void runInteractionTick()
    }, period)
  }
  const restartIfRunning = (period: number) => {
    if (timer !== null) schedule(period)
  }

  async function runInteractionTick(): Promise<void> {
    if (ticking === ctx.session) return
    const session = ctx.session
    ticking = session
    try {
      if (!state.isLive) return
      const now = ports.now()
      const since = readUpTo === Infinity ? now - state.interactionInterval : Math.max(now - 2 * state.interactionInterval, readUpTo)
      if (state.intervalMode === 'auto') {
        if (state.priorityAudioQueue.length > 2) {
          busyTicks++
          idleTicks = 0
          if (busyTicks >= 2) {
            state.interactionInterval = Math.min(state.interactionInterval + INTERVAL_STEP, MAX_INTERVAL)
            restartIfRunning(2 * state.interactionInterval)
            busyTicks = 0
          }
          return
        }
        idleTicks++
        busyTicks = 0
        if (idleTicks >= 3) {
          state.interactionInterval = Math.max(state.interactionInterval - INTERVAL_STEP, MIN_INTERVAL)
          restartIfRunning(state.interactionInterval)
          idleTicks = 0
        }
      }
      if (ports.now() < quietUntil) return

      const inputs = ports.drawer.read()
      readUpTo = now + 1
      const kinds = new Set(inputs.replyKinds)
      const batch = inputs.messages
        .filter((m) => m.id !== '1' && m.time >= since && kinds.has(m.type))
        .slice(-BATCH_CAP)
        .map(batchLine)
        .join('\n')
      const keywords = Object.values(inputs.project.referenceKeywords ?? {})
        .flat(1)
        .filter((k): k is string => typeof k === 'string')
      if (!keywords.some((k) => batch.includes(k)) && state.priorityAudioQueue.length >= 2) return
      if (!batch) return

      const history = state.playHistory
        .slice(-6)
        .map((h) => h.text)
        .join('\n')
      let reply: string
      try {
        reply = await ports.chat.getBarrageInteractionPrompt(
          'barrage',
          inputs.anchor.name,
          inputs.anchor.context,
          inputs.anchor.characteristics,
          generateProjectInfo(inputs.project),
          inputs.languageLabel,
          `{${batch}}`,
          history,
        )
        failures = 0
      } catch {
        failures++
        quietUntil = ports.now() + Math.min(MIN_INTERVAL * 2 ** failures, MAX_FAILURE_PAUSE)
        return
      }
      if (!ctx.current(session) || !String(reply ?? '').trim()) return

      const dayFolder = await ports.store.getProjectAudioPath(inputs.project.name, inputs.audioRoot)
      await ports.files.ensureDirectoryExists(dayFolder)
      if (!ctx.current(session)) return
      const lines = String(reply)
        .trim()
        .split('\n')
        .filter((l) => l.trim() !== '')
      const stamp = ports.now()
      for (let i = 0; i < Math.min(2, lines.length); i++) {
        if (state.priorityAudioQueue.length >= 3) break
        const line = lines[i]
        if (state.playHistory.slice(-3).some((h) => h.text === line.trim())) continue
        const path = await ports.files.inFolder(dayFolder, `priority_${stamp}_${i}.mp3`)
        try {
          await ports.synthesize(line, path, inputs.anchor.voice, inputs.anchor.rate, inputs.anchor.volume)
        } catch {
          continue
        }
        if (!ctx.current(session)) {
          await ctx.removeFiles([path])
          return
        }
        state.priorityAudioQueue.push({ type: 'barrage', path, text: line, played: false })
        if (!state.itemLoaded) ctx.later(() => void playback.playNextAudio(), 100)
        // the reply is loaded while the current item plays, so that it starts at once after it
        else ctx.later(() => void playback.preloadNextAudio(), 0)
      }
    } catch {
      // a failed tick produces no reply; the next tick tries with its own window
    } finally {
      if (ticking === session) ticking = -1
    }
  }

  return {
    runInteractionTick,
    startTimer() {
      schedule(state.intervalMode === 'manual' ? state.manualInterval * 1000 : state.interactionInterval)
    },
    setIntervalMode(mode) {
      state.intervalMode = mode
      state.interactionInterval = mode === 'manual' ? state.manualInterval * 1000 : AUTO_INTERVAL
      restartIfRunning(state.interactionInterval)
    },
    setManualInterval(seconds) {
      const s = Math.round(Math.min(MAX_MANUAL_SECONDS, Math.max(MIN_MANUAL_SECONDS, Number(seconds) || 0)))
      state.manualInterval = s
      if (state.intervalMode !== 'manual') return
      state.interactionInterval = s * 1000
      restartIfRunning(state.interactionInterval)
    },
    stop() {
      timer = null
      readUpTo = Infinity
    },
  }
}
