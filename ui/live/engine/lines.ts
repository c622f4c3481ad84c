// Script lines to files: the numbering and the synthesis of one line with its index entry, shared
// by the initial generation and the refill.
//
// Numbers come from the files on disk (one above every "N.mp3" of the project's day folders), so
// that nothing generated is overwritten, and they skip paths whose synthesis is still under way
// (a line of a stopped live may still be in the making). A line whose synthesis ends after a stop
// is dropped: its file is removed and nothing is indexed.
import type { EngineContext } from './context'
import type { EngineInputs, QueueItem } from './types'

const SCRIPT_FILE = /^(\d+)\.mp3$/

export interface Namer {
  /** the next free name and path (not yet used) */
  claim(): Promise<{ name: string; path: string }>
  /** the claimed name was used */
  commit(): void
}

/** The numbering of one flow in a day folder, from the first free number. */
export async function createNamer(ctx: EngineContext, inputs: EngineInputs, dayFolder: string): Promise<Namer> {
  const { files, store } = ctx.ports
  let n: number
  if (inputs.project.name) {
    n = await store.nextScriptNumber(inputs.project.name, inputs.audioRoot)
  } else {
    // without a project name the day folder is the audio root itself
    n = 0
    for (const name of await files.listAudioFiles(dayFolder)) {
      const m = SCRIPT_FILE.exec(name)
      if (m) n = Math.max(n, Number(m[1]) + 1)
    }
  }
  return {
    async claim() {
      for (;;) {
        const name = `${n}.mp3`
        const path = await files.inFolder(dayFolder, name)
        if (!ctx.reserved.has(path)) return { name, path }
        n++
      }
    },
    commit() {
      n++
    },
  }
}

/**
 * Synthesizes one line into `path` and indexes it; the queue item, null when the line failed
 * (nothing is kept of it) or "stopped" when the live stopped meanwhile.
 */
export async function synthesizeLine(
  ctx: EngineContext,
  session: number,
  line: { text: string; type: string },
  target: { name: string; path: string; folder: string },
  inputs: EngineInputs,
): Promise<QueueItem | null | 'stopped'> {
  const { ports } = ctx
  const { anchor } = inputs
  ctx.reserved.add(target.path)
  try {
    try {
      await ports.synthesize(line.text, target.path, anchor.voice, anchor.rate, anchor.volume)
    } catch {
      return session === ctx.session ? null : 'stopped'
    }
    if (session !== ctx.session) {
      await ctx.removeFiles([target.path])
      return 'stopped'
    }
    const saved = await ports.store.saveAudioMapping(target.name, line.text, line.type, target.folder)
    if (!saved.ok) {
      // a file without its index entry would later be taken for a line whose text is its number
      await ctx.removeFiles([target.path])
      return session === ctx.session ? null : 'stopped'
    }
    if (session !== ctx.session) return 'stopped'
    return { type: line.type, path: target.path, text: line.text }
  } finally {
    ctx.reserved.delete(target.path)
  }
}
