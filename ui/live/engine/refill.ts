// The main queue's refill: rewrites of every script entry from the chat model, cached per entry
// for half an hour, the ones neither played nor queued shuffled and synthesized until the queue
// is back at its fill target.
//
// Passes run in one loop, not as a chain of awaited passes. A pass that leaves the queue under
// the low-water mark starts the next with fresh requests; one that added nothing waits first,
// twice as long each time up to `MAX_PASS_DELAY`, so that a chat service that keeps failing is
// not asked without pause.
import { OPENING_CATEGORY, generateProjectInfo, parseScript } from '../project/record'
import type { EngineContext } from './context'
import { createNamer, synthesizeLine, type Namer } from './lines'

export const MIN_AUDIO_QUEUE_SIZE = 15
export const MAX_AUDIO_QUEUE_SIZE = 25
export const FILL_TARGET = Math.min(MAX_AUDIO_QUEUE_SIZE, MIN_AUDIO_QUEUE_SIZE + 5)
export const LOW_WATER_MARK = 8
export const QUEUE_CHECK_INTERVAL = 5000
export const CACHE_EXPIRY_TIME = 30 * 60 * 1000
export const CACHE_CLEANUP_INTERVAL = 30 * 60 * 1000
export const FIRST_PASS_DELAY = 5000
export const MAX_PASS_DELAY = 60 * 1000

export interface Refill {
  checkMainQueue(): void
  refillMainQueue(): Promise<void>
  cleanupFissionCache(): void
  dropFissionCacheOfType(category: string): void
  getFissionContents(category: string, text: string, projectInfo: string, language: string): Promise<string[]>
}

export function createRefill(ctx: EngineContext, wake: () => void): Refill {
  const { state, ports } = ctx
  let refilling = -1

  function randomPlayedText(category: string): string | null {
    const texts = state.playHistory.filter((h) => h.type === category).map((h) => h.text)
    if (!texts.length) return null
    return texts[Math.floor(ports.random() * texts.length) % texts.length]
  }

  async function getFissionContents(category: string, text: string, projectInfo: string, language: string) {
    const key = `${category}_${text}`
    const cached = ctx.fission.get(key)
    const now = ports.now()
    if (cached && now - cached.lastUsed < CACHE_EXPIRY_TIME) {
      cached.lastUsed = now
      return cached.contents
    }
    const seed = randomPlayedText(category) ?? text
    const reply = await ports.chat.fissionLiveContextString(seed, category, projectInfo, language)
    const lines = String(reply ?? '')
      .trim()
      .split('\n')
      .filter((l) => l !== '')
    ctx.fission.set(key, { type: category, contents: lines, lastUsed: ports.now() })
    return lines
  }

  function dropFissionCacheOfType(category: string) {
    for (const [key, entry] of ctx.fission) if (entry.type === category) ctx.fission.delete(key)
  }

  /** One pass; the number of items it added, or -1 when the live stopped meanwhile. */
  async function pass(session: number): Promise<number> {
    const inputs = ports.drawer.read()
    const dayFolder = await ports.store.getProjectAudioPath(inputs.project.name, inputs.audioRoot)
    if (!ctx.current(session)) return -1
    const entries = parseScript(inputs.project.referenceSpeech)
    const unique = new Map<string, { category: string; text: string }>()
    for (const e of entries) {
      if (e.category === OPENING_CATEGORY) continue
      const key = `${e.category}__${e.text}`
      if (!unique.has(key)) unique.set(key, e)
    }
    const info = generateProjectInfo(inputs.project)
    let results: string[][]
    try {
      results = await Promise.all(
        [...unique.values()].map((e) => getFissionContents(e.category, e.text, info, inputs.languageLabel)),
      )
    } catch {
      results = []
    }
    if (!ctx.current(session)) return -1

    const taken = new Set<string>()
    const inQueues = new Set([...state.audioQueue, ...state.priorityAudioQueue].map((i) => i.text))
    const candidates: { type: string; text: string }[] = []
    ;[...unique.values()].forEach((e, i) => {
      for (const line of results[i] ?? []) {
        const text = line.replace(/\*/g, '')
        if (state.playedContentSet.has(text) || inQueues.has(text) || taken.has(text)) continue
        taken.add(text)
        candidates.push({ type: e.category, text })
      }
    })
    for (let i = candidates.length - 1; i > 0; i--) {
      const j = Math.floor(ports.random() * (i + 1))
      ;[candidates[i], candidates[j]] = [candidates[j], candidates[i]]
    }
    const need = FILL_TARGET - state.audioQueue.length
    const chosen = candidates.slice(0, Math.max(0, need)).filter((c) => c.text.trim() !== '')
    if (!chosen.length) return 0

    let namer: Namer
    try {
      namer = await createNamer(ctx, inputs, dayFolder)
    } catch {
      // without the count of the files on disk a number could overwrite one of them
      return 0
    }
    let added = 0
    for (const c of chosen) {
      if (!ctx.current(session)) return -1
      const target = await namer.claim()
      const item = await synthesizeLine(ctx, session, c, { ...target, folder: dayFolder }, inputs)
      if (item === 'stopped') return -1
      if (!item) continue
      state.audioQueue.push(item)
      namer.commit()
      added++
      state.contentPoolCount++
      wake()
    }
    return added
  }

  async function refillMainQueue(): Promise<void> {
    if (!state.isLive || refilling === ctx.session) return
    const session = ctx.session
    refilling = session
    try {
      let idle = 0
      for (;;) {
        const added = await pass(session)
        if (added < 0 || !ctx.current(session) || state.audioQueue.length >= LOW_WATER_MARK) return
        if (state.audioQueue.length === 0) ctx.fission.clear()
        else for (const e of parseScript(ports.drawer.read().project.referenceSpeech)) dropFissionCacheOfType(e.category)
        if (added === 0) {
          idle++
          const wait = Math.min(FIRST_PASS_DELAY * 2 ** (idle - 1), MAX_PASS_DELAY)
          if (!(await ctx.sleep(wait, session)) || !ctx.current(session)) return
        } else {
          idle = 0
        }
      }
    } finally {
      if (refilling === session) refilling = -1
    }
  }

  return {
    checkMainQueue() {
      if (state.isLive && state.audioQueue.length < MIN_AUDIO_QUEUE_SIZE && refilling !== ctx.session) void refillMainQueue()
    },
    refillMainQueue,
    cleanupFissionCache() {
      const now = ports.now()
      for (const [key, entry] of ctx.fission) if (now - entry.lastUsed > CACHE_EXPIRY_TIME) ctx.fission.delete(key)
    },
    dropFissionCacheOfType,
    getFissionContents,
  }
}
