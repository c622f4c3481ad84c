// Audio that earlier lives of the project left on disk: the search at the start and the random
// pick when both queues are empty. Reply files ("priority_…") are never taken as script.
import { byCodeUnits, safeProjectName } from '../project/audioStore'
import { isReplyFile, type EngineContext } from './context'
import type { QueueItem } from './types'

interface Folders {
  root: string
  safe: string
  days: string[]
}

async function dayFolders(ctx: EngineContext): Promise<Folders> {
  const { project, audioRoot } = ctx.ports.drawer.read()
  const safe = safeProjectName(project.name)
  const days = await ctx.ports.files.listDirectories(await ctx.ports.files.folderPath(audioRoot, safe))
  return { root: audioRoot, safe, days: Array.isArray(days) ? days : [] }
}

async function scriptItems(ctx: EngineContext, f: Folders, day: string): Promise<QueueItem[]> {
  const dayFolder = await ctx.ports.files.folderPath(f.root, f.safe, day)
  const found = await ctx.ports.store.checkExistingAudioFiles(dayFolder)
  if (!found.success) return []
  return found.audioQueue.filter((item) => !isReplyFile(item.path))
}

/**
 * The earlier audio of the project, newest day first, each text once and none already played;
 * true when any was found (it becomes the main queue).
 */
export async function loadExistingAudio(ctx: EngineContext): Promise<boolean> {
  const { state } = ctx
  try {
    const f = await dayFolders(ctx)
    const kept: QueueItem[] = []
    const taken = new Set<string>()
    for (const day of [...f.days].sort(byCodeUnits).reverse()) {
      let items: QueueItem[]
      try {
        items = await scriptItems(ctx, f, day)
      } catch {
        continue
      }
      for (const item of items) {
        if (taken.has(item.text) || state.playedContentSet.has(item.text)) continue
        taken.add(item.text)
        kept.push(item)
      }
    }
    state.contentPoolCount = kept.length
    if (!kept.length) return false
    state.audioQueue = kept
    return true
  } catch {
    state.contentPoolCount = 0
    return false
  }
}

/** One earlier script item chosen at random (played texts included), or null. */
export async function pickRandomExistingAudio(ctx: EngineContext): Promise<QueueItem | null> {
  try {
    const f = await dayFolders(ctx)
    const all: QueueItem[] = []
    const seen = new Set<string>()
    for (const day of f.days) {
      for (const item of await scriptItems(ctx, f, day).catch(() => [] as QueueItem[])) {
        const key = item.text.replace(/\*/g, '')
        if (seen.has(key)) continue
        seen.add(key)
        all.push(item)
      }
    }
    if (!all.length) return null
    return { ...all[Math.floor(ctx.ports.random() * all.length) % all.length] }
  } catch {
    return null
  }
}
