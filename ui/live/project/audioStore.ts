// The audio store: one folder per project and day under an audio root, the script files
// "N.mp3" in it and the index "audio_mapping.json" giving each script file's text and category.
//
// Index updates of one file are serialized in one queue that every writer uses (the engine's
// entries, the content list's batch delete): each read-modify-write finishes before the next
// begins. The core writes the file under a temporary name and renames it, so a reader never sees
// half an index. An index that exists but cannot be read or parsed is never taken as empty: the
// update is skipped and reported, so that it is not overwritten by a one-entry index.

import { errorText } from '@/host/errors'

export const INDEX_FILE = 'audio_mapping.json'
export const AUDIO_ROOT_FOLDER = 'LiveResource'

/** An item of the engine's queues: category ("barrage" for a reply), absolute mp3 path, text. */
export interface QueueItem {
  type: string
  path: string
  text: string
  played?: boolean
}

export interface IndexEntry {
  text: string
  type: string
  [other: string]: unknown
}

/** An index in member order (order of first insertion). */
export type AudioIndex = Map<string, IndexEntry | unknown>

export interface StorePorts {
  readFile(path: string): Promise<string>
  writeFile(path: string, content: string): Promise<void>
  fileExists(path: string): Promise<boolean>
  listAudioFiles(path: string): Promise<string[]>
  listDirectories(path: string): Promise<string[]>
  folderPath(base: string, ...names: string[]): Promise<string>
  inFolder(folder: string, name: string): Promise<string>
  isAbsolute(path: string): Promise<boolean>
  resourceDir(): Promise<string>
  join(...parts: string[]): Promise<string>
  /** the current time (for the day folder's date) */
  now(): Date
  /** where a skipped or failed index update is reported */
  report(message: string): void
}

export interface UpdateResult {
  ok: boolean
  /** why the update did not reach the file */
  error?: string
}

export interface CheckResult {
  success: boolean
  audioQueue: QueueItem[]
  count: number
}

const UNSAFE = /[\\/:*?"<>|\s]/g

/**
 * The folder name of a project: every "\", "/", ":", "*", "?", double quote, "<", ">", "|" and
 * white-space character becomes "_". A name of dots only ("." or "..", which would name the root
 * or its parent) has its dots replaced by "_" too.
 */
export function safeProjectName(name: string): string {
  const safe = name.replace(UNSAFE, '_')
  return /^\.+$/.test(safe) ? safe.replace(/\./g, '_') : safe
}

/** The local date as "YYYY-MM-DD". */
export function dayName(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

const SCRIPT_FILE = /^(\d+)\.mp3$/

/** UTF-16 code-unit order, as text ("10.mp3" before "2.mp3"). */
export function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0
}

/** The index's JSON text: two-space indentation, members in map order. */
export function serializeIndex(index: AudioIndex): string {
  if (index.size === 0) return '{}'
  const members = [...index].map(([name, value]) => {
    const body = JSON.stringify(value, null, 2) ?? 'null'
    return `  ${JSON.stringify(name)}: ${body.replace(/\n/g, '\n  ')}`
  })
  return `{\n${members.join(',\n')}\n}`
}

/** The members of an index text, or null when it is not a JSON object. */
export function parseIndex(textValue: string): AudioIndex | null {
  let value: unknown
  try {
    value = JSON.parse(textValue)
  } catch {
    return null
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null
  return new Map(Object.entries(value as Record<string, unknown>))
}

function entryOf(value: unknown): Partial<IndexEntry> {
  return value && typeof value === 'object' ? (value as Partial<IndexEntry>) : {}
}

export function createAudioStore(ports: StorePorts) {
  /** The tail of each index file's queue, by index path. */
  const queues = new Map<string, Promise<unknown>>()

  function enqueue<T>(key: string, job: () => Promise<T>): Promise<T> {
    const run = (queues.get(key) ?? Promise.resolve()).then(job, job)
    const tail = run.catch(() => undefined)
    queues.set(key, tail)
    void tail.then(() => {
      if (queues.get(key) === tail) queues.delete(key)
    })
    return run
  }

  /** Reads an index for an update: a missing file is empty; one that cannot be read or parsed is an error. */
  async function readForUpdate(path: string): Promise<AudioIndex> {
    let content: string
    try {
      content = await ports.readFile(path)
    } catch (e) {
      if (!(await ports.fileExists(path))) return new Map()
      throw `the index ${path} could not be read (${String(e)}); it was left as it is`
    }
    const index = parseIndex(content)
    if (!index) throw `the index ${path} is not a JSON object; it was left as it is`
    return index
  }

  const store = {
    safeProjectName,

    /** The project folder (root, separator, safe name, separator); an empty name gives the root. */
    async getDelPath(projectName: string, root: string): Promise<string> {
      if (!projectName) return root
      return ports.folderPath(root, safeProjectName(projectName))
    },

    /** Today's day folder of the project; an empty name gives the root. */
    async getProjectAudioPath(projectName: string, root: string): Promise<string> {
      if (!projectName) return root
      return ports.folderPath(root, safeProjectName(projectName), dayName(ports.now()))
    },

    /** The default audio root: the program's own folder and "LiveResource". */
    async defaultAudioRoot(): Promise<string> {
      let dir = await ports.resourceDir()
      if (dir.startsWith('\\\\?\\')) dir = dir.substring(4)
      return ports.join(dir, AUDIO_ROOT_FOLDER)
    },

    /** The root to use for a stored `savePath`: itself when absolute, else the default root. */
    async audioRootFor(savePath: string | undefined | null): Promise<string> {
      if (savePath && (await ports.isAbsolute(savePath))) return savePath
      return store.defaultAudioRoot()
    },

    /**
     * One read-modify-write of a folder's index, after every earlier one of the same file. `change`
     * edits the members in place; the whole index is written back.
     */
    async updateAudioMapping(folder: string, change: (index: AudioIndex) => void): Promise<UpdateResult> {
      const failed = (e: unknown): UpdateResult => {
        const error = errorText(e, String(e))
        ports.report(error)
        return { ok: false, error }
      }
      let path: string
      try {
        path = await ports.inFolder(folder, INDEX_FILE)
      } catch (e) {
        return failed(e)
      }
      return enqueue(path, async () => {
        try {
          const index = await readForUpdate(path)
          change(index)
          await ports.writeFile(path, serializeIndex(index))
          return { ok: true }
        } catch (e) {
          return failed(e)
        }
      })
    },

    /** Adds or replaces one entry (a replaced entry keeps its place). Never rejects. */
    saveAudioMapping(fileName: string, textValue: string, type: string, folder: string): Promise<UpdateResult> {
      return store.updateAudioMapping(folder, (index) => {
        index.set(fileName, { text: textValue, type })
      })
    },

    /** Removes the named members. Never rejects. */
    removeAudioMappings(folder: string, fileNames: string[]): Promise<UpdateResult> {
      return store.updateAudioMapping(folder, (index) => {
        for (const n of fileNames) index.delete(n)
      })
    },

    /** The index of a folder for reading, after the updates queued so far; a failure gives null. */
    async readAudioMapping(folder: string): Promise<AudioIndex | null> {
      const path = await ports.inFolder(folder, INDEX_FILE)
      return enqueue(path, async () => {
        try {
          return parseIndex(await ports.readFile(path))
        } catch {
          return null
        }
      })
    },

    /**
     * The folder's mp3 files as queue items, in text order of their names, each text once and none
     * of `exclude`; text and category from the index, else the name less its first ".mp3".
     */
    async checkExistingAudioFiles(folder: string, exclude: Set<string> = new Set()): Promise<CheckResult> {
      const empty: CheckResult = { success: false, audioQueue: [], count: 0 }
      try {
        const names = await ports.listAudioFiles(folder)
        if (!Array.isArray(names) || names.length === 0) return empty
        names.sort(byCodeUnits)
        const index = (await store.readAudioMapping(folder)) ?? new Map()
        const taken = new Set<string>()
        const audioQueue: QueueItem[] = []
        for (const name of names) {
          const e = entryOf(index.get(name))
          const fallback = name.replace('.mp3', '')
          const itemText = typeof e.text === 'string' ? e.text : fallback
          const type = typeof e.type === 'string' ? e.type : fallback
          if (taken.has(itemText) || exclude.has(itemText)) continue
          taken.add(itemText)
          audioQueue.push({ type, path: await ports.inFolder(folder, name), text: itemText })
        }
        return { success: true, audioQueue, count: audioQueue.length }
      } catch {
        return empty
      }
    },

    /**
     * The next script number of a project: one above every numbered file ("N.mp3") of its day
     * folders, so that no existing file is reused. Rejects when a day folder cannot be listed.
     */
    async nextScriptNumber(projectName: string, root: string): Promise<number> {
      if (!projectName) throw 'a project name is needed'
      const safe = safeProjectName(projectName)
      let next = 0
      for (const day of await ports.listDirectories(await ports.folderPath(root, safe))) {
        for (const n of await ports.listAudioFiles(await ports.folderPath(root, safe, day))) {
          const m = SCRIPT_FILE.exec(n)
          if (m) next = Math.max(next, Number(m[1]) + 1)
        }
      }
      return next
    },
  }
  return store
}

export type AudioStore = ReturnType<typeof createAudioStore>
