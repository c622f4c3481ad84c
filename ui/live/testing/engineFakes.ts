// In-memory stand-ins for the live engine's ports: a small disk behind the real audio store, a
// player whose items last as long as their bytes say, scripted chat services, the drawer and the
// page's messages. Time is the test's (fake) timers: `Date.now` and the global timer functions.
import { createLiveEngine } from '../engine/engine'
import { createAudioStore, type StorePorts } from '../project/audioStore'
import { anchorOf, projectOf } from '../project/record'
import type {
  AudioHandle,
  ConfirmAnswer,
  ConfirmBox,
  EngineInputs,
  EnginePorts,
  PlayerEvent,
  PlayerPort,
} from '../engine/types'

const enc = new TextEncoder()
const dec = new TextDecoder()

/** The bytes of a fake audio file that plays for `ms` milliseconds; `tag` names it (its path). */
export const audioBytes = (ms: number, tag = '') => enc.encode(`audio:${ms}:${tag}`)

function durationOf(bytes: Uint8Array): number | null {
  const m = /^audio:(\d+):/.exec(dec.decode(bytes))
  return m ? Number(m[1]) : null
}

/** Files and folders under "/", with "/" as the separator. */
export class FakeDisk {
  files = new Map<string, Uint8Array | string>()
  dirs = new Set<string>(['/'])
  /** counts of calls by name */
  calls: Record<string, number> = {}
  /** the paths read by `readBytes`, in order */
  reads: string[] = []
  /** milliseconds each folder listing takes */
  listMs = 0
  /** milliseconds each read of a file's bytes takes */
  readMs = 0
  /** makes the named operation fail for a path */
  failing: ((op: string, path: string) => boolean) | null = null

  private count(op: string, path: string) {
    this.calls[op] = (this.calls[op] ?? 0) + 1
    if (this.failing?.(op, path)) throw `${op} failed for ${path}`
  }
  private norm(p: string) {
    return p.replace(/\/{2,}/g, '/').replace(/(.)\/$/, '$1')
  }
  mkdirs(p: string) {
    const parts = this.norm(p).split('/').filter(Boolean)
    for (let i = 1; i <= parts.length; i++) this.dirs.add('/' + parts.slice(0, i).join('/'))
  }
  put(path: string, content: Uint8Array | string) {
    const p = this.norm(path)
    this.mkdirs(p.substring(0, p.lastIndexOf('/')) || '/')
    this.files.set(p, content)
  }
  get(path: string) {
    return this.files.get(this.norm(path))
  }
  has(path: string) {
    return this.files.has(this.norm(path))
  }
  children(folder: string) {
    const f = this.norm(folder)
    const prefix = f === '/' ? '/' : f + '/'
    const files: string[] = []
    const dirs: string[] = []
    for (const p of this.files.keys()) if (p.startsWith(prefix) && !p.substring(prefix.length).includes('/')) files.push(p.substring(prefix.length))
    for (const d of this.dirs) if (d.startsWith(prefix) && d !== f && !d.substring(prefix.length).includes('/')) dirs.push(d.substring(prefix.length))
    return { files, dirs }
  }
  /** adds an entry to a folder's index */
  indexEntry(folder: string, name: string, text: string, type: string) {
    this.put(folder + '/audio_mapping.json', JSON.stringify({ ...this.index(folder), [name]: { text, type } }))
  }
  /** the members of an index file */
  index(folder: string): Record<string, { text: string; type: string }> {
    const raw = this.get(folder + '/audio_mapping.json')
    return raw === undefined ? {} : JSON.parse(typeof raw === 'string' ? raw : dec.decode(raw))
  }

  readonly storePorts: StorePorts = {
    readFile: async (p) => {
      this.count('readFile', p)
      const f = this.get(p)
      if (f === undefined) throw 'No such file or directory (os error 2)'
      return typeof f === 'string' ? f : dec.decode(f)
    },
    writeFile: async (p, c) => {
      this.count('writeFile', p)
      this.put(p, c)
    },
    fileExists: async (p) => this.has(p) || this.dirs.has(this.norm(p)),
    listAudioFiles: async (p) => {
      this.count('listAudioFiles', p)
      if (!this.dirs.has(this.norm(p))) throw 'No such file or directory (os error 2)'
      return this.children(p).files.filter((n) => n.endsWith('.mp3'))
    },
    listDirectories: async (p) => {
      this.count('listDirectories', p)
      if (this.listMs) await new Promise((r) => setTimeout(r, this.listMs))
      return this.dirs.has(this.norm(p)) ? this.children(p).dirs : []
    },
    folderPath: async (base, ...names) => base + '/' + names.map((n) => n + '/').join(''),
    inFolder: async (folder, name) => (folder.endsWith('/') ? folder + name : folder + '/' + name),
    isAbsolute: async (p) => p.startsWith('/'),
    resourceDir: async () => '/res',
    join: async (...parts) => parts.join('/'),
    now: () => new Date(Date.now()),
    report: () => undefined,
  }

  readonly filePort: EnginePorts['files'] = {
    ensureDirectoryExists: async (p) => {
      this.count('ensureDirectoryExists', p)
      this.mkdirs(p)
    },
    listDirectories: (p) => this.storePorts.listDirectories(p),
    deleteDirectory: async (p) => {
      this.count('deleteDirectory', p)
      const f = this.norm(p)
      for (const k of [...this.files.keys()]) if (k.startsWith(f + '/')) this.files.delete(k)
      for (const d of [...this.dirs]) if (d === f || d.startsWith(f + '/')) this.dirs.delete(d)
      this.dirs.add('/')
    },
    listAudioFiles: (p) => this.storePorts.listAudioFiles(p),
    fileExists: (p) => this.storePorts.fileExists(p),
    readBytes: async (p) => {
      this.count('readBytes', p)
      this.reads.push(this.norm(p))
      if (this.readMs) await new Promise((r) => setTimeout(r, this.readMs))
      const f = this.get(p)
      if (f === undefined) throw 'No such file or directory (os error 2)'
      return typeof f === 'string' ? enc.encode(f) : f
    },
    removeFile: async (p) => {
      this.count('removeFile', p)
      this.files.delete(this.norm(p))
    },
    inFolder: (f, n) => this.storePorts.inFolder(f, n),
    folderPath: (b, ...n) => this.storePorts.folderPath(b, ...n),
  }
}

/** One fake audio element: plays its bytes' duration on the test's timers. */
class FakeAudio implements AudioHandle {
  paused = true
  currentTime = 0
  duration = NaN
  private handlers = new Map<PlayerEvent, (() => void)[]>()
  private tick: ReturnType<typeof setInterval> | null = null
  private startedAt = 0
  constructor(
    private owner: FakePlayer,
    readonly url: string,
    private ms: number | null,
    readonly tag: string,
  ) {}
  on(event: PlayerEvent, handler: () => void) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler])
  }
  fire(event: PlayerEvent) {
    for (const h of this.handlers.get(event) ?? []) h()
  }
  async play() {
    if (this.owner.refuse) throw new DOMException('refused', 'NotAllowedError')
    if (this.ms === null) {
      setTimeout(() => this.fire('error'), 0)
      throw new DOMException('no supported source', 'NotSupportedError')
    }
    if (!this.paused) return
    this.paused = false
    this.owner.playing.add(this)
    this.owner.maxPlaying = Math.max(this.owner.maxPlaying, this.owner.playing.size)
    if (this.currentTime === 0) {
      this.owner.started.push(this.tag)
      this.owner.startTimes.push(Date.now())
    }
    if (Number.isNaN(this.duration)) {
      this.duration = this.ms / 1000
      setTimeout(() => this.fire('loadedmetadata'), 0)
    }
    this.startedAt = Date.now() - this.currentTime * 1000
    this.tick = setInterval(() => {
      this.currentTime = Math.min((Date.now() - this.startedAt) / 1000, this.duration)
      this.fire('timeupdate')
      if (this.currentTime >= this.duration) {
        this.halt()
        this.owner.endTimes.push(Date.now())
        this.fire('ended')
      }
    }, 250)
  }
  private halt() {
    if (this.tick) clearInterval(this.tick)
    this.tick = null
    this.paused = true
    this.owner.playing.delete(this)
  }
  pause() {
    this.halt()
  }
  stop() {
    this.halt()
    this.currentTime = 0
    this.owner.holding.delete(this)
  }
}

export class FakePlayer implements PlayerPort {
  private bytes = new Map<string, Uint8Array>()
  private next = 0
  /** addresses made and not yet released */
  live = new Set<string>()
  playing = new Set<FakeAudio>()
  maxPlaying = 0
  /** the tags (paths) of the files whose play started, in order */
  started: string[] = []
  /** elements made and not yet stopped: each holds a media player of the web view */
  holding = new Set<FakeAudio>()
  refuse = false
  /** when each start and each end happened (ms of the fake clock) */
  startTimes: number[] = []
  endTimes: number[] = []

  createObjectUrl = (bytes: Uint8Array) => {
    const url = `blob:fake/${++this.next}`
    this.bytes.set(url, bytes)
    this.live.add(url)
    return url
  }
  revokeObjectUrl = (url: string) => {
    this.live.delete(url)
    this.bytes.delete(url)
  }
  create = (url: string) => {
    const b = this.bytes.get(url)
    const audio = new FakeAudio(this, url, b ? durationOf(b) : null, b ? dec.decode(b).replace(/^audio:\d+:/, '') : '?')
    this.holding.add(audio)
    return audio
  }
  probeDuration = async (url: string) => {
    const b = this.bytes.get(url)
    const ms = b ? durationOf(b) : null
    if (ms === null) throw 'not audio'
    return ms / 1000
  }
}

export interface Drawer extends EngineInputs {}

export function defaultInputs(over: Partial<EngineInputs> = {}): EngineInputs {
  return {
    project: projectOf({ name: '好物', referenceSpeech: '' }),
    anchor: anchorOf({ name: '小美', voice: 'zh-CN-XiaoyiNeural' }),
    cloudVoice: 'FunAudioLLM/CosyVoice2-0.5B:claire',
    audioRoot: '/root',
    languageLabel: '中文',
    replyKinds: ['chat', 'gift'],
    messages: [],
    local: { baseUrl: '', referenceAudio: '', referenceText: '' },
    signedIn: true,
    ...over,
  }
}

/** A script of `n` entries of distinct categories. */
export function scriptOf(n: number, prefix = '句子'): string {
  return Array.from({ length: n }, (_, i) => `[类别${i}]\n${prefix}${i}`).join('\n')
}

export interface EngineRig {
  ports: EnginePorts
  disk: FakeDisk
  player: FakePlayer
  inputs: EngineInputs
  messages: { kind: string; text: string }[]
  confirms: ConfirmBox[]
  confirmAnswers: ConfirmAnswer[]
  logs: string[]
  events: [string, unknown][]
  /** every synthesis asked for: text and path */
  synth: { text: string; path: string }[]
  /** milliseconds each synthesis takes */
  synthMs: number
  /** the duration of each synthesized file */
  lineMs: (text: string) => number
  /** makes a synthesis fail */
  synthFails: (text: string, path: string) => boolean
  fission: (seed: string, category: string) => Promise<string> | string
  barrage: (batch: string, history: string) => Promise<string> | string
  chatCalls: { kind: 'fission' | 'barrage'; args: unknown[] }[]
  translate: (text: string) => Promise<string> | string
  translateCalls: string[]
  loginOpened: number
  settingsOpened: string[]
  /** periods of the engine's running periodic timers */
  intervals(): number[]
}

export function createEngineRig(over: Partial<EngineInputs> = {}): EngineRig {
  const disk = new FakeDisk()
  const player = new FakePlayer()
  const store = createAudioStore(disk.storePorts)
  const running = new Map<unknown, number>()
  const rig: EngineRig = {
    disk,
    player,
    inputs: defaultInputs(over),
    messages: [],
    confirms: [],
    confirmAnswers: [],
    logs: [],
    events: [],
    synth: [],
    synthMs: 10,
    lineMs: () => 3000,
    synthFails: () => false,
    fission: () => '',
    barrage: () => '',
    chatCalls: [],
    translate: (t) => `译:${t}`,
    translateCalls: [],
    loginOpened: 0,
    settingsOpened: [],
    intervals: () => [...running.values()],
    ports: undefined as unknown as EnginePorts,
  }
  rig.ports = {
    now: () => Date.now(),
    timers: {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => {
        const id = setInterval(fn, ms)
        running.set(id, ms)
        return id
      },
      clearInterval: (id) => {
        running.delete(id)
        clearInterval(id as ReturnType<typeof setInterval>)
      },
    },
    random: (() => {
      let seed = 0.3141592
      return () => (seed = (seed * 9301 + 0.49297) % 1)
    })(),
    files: disk.filePort,
    store,
    chat: {
      fissionLiveContextString: async (seed, category, info, language) => {
        rig.chatCalls.push({ kind: 'fission', args: [seed, category, info, language] })
        return rig.fission(seed, category)
      },
      getBarrageInteractionPrompt: async (...args) => {
        rig.chatCalls.push({ kind: 'barrage', args })
        return rig.barrage(args[6], args[7])
      },
      detectLanguage: (text) => (/[\u4e00-\u9fa5]/.test(text) ? 'chinese' : 'other'),
      translateToChinese: async (text) => {
        rig.translateCalls.push(text)
        return rig.translate(text)
      },
    },
    synthesize: async (text, path) => {
      rig.synth.push({ text, path })
      await new Promise((r) => setTimeout(r, rig.synthMs))
      if (rig.synthFails(text, path)) throw new Error('run_edge_tts生成音频失败')
      disk.put(path, audioBytes(rig.lineMs(text), path))
    },
    player,
    drawer: {
      read: () => rig.inputs,
      fillDemoContent: () => {
        rig.inputs.project = projectOf({ ...rig.inputs.project, name: rig.inputs.project.name || '示例', referenceSpeech: scriptOf(6, '示例') })
      },
      setLocalBaseUrl: (url) => {
        rig.inputs.local.baseUrl = url
      },
      openSettings: (tab) => rig.settingsOpened.push(tab),
    },
    ui: {
      t: (key) => key,
      message: (kind, text) => rig.messages.push({ kind, text }),
      confirm: async (box) => {
        rig.confirms.push(box)
        return rig.confirmAnswers.shift() ?? 'confirm'
      },
      openLogin: () => {
        rig.loginOpened++
      },
      emit: (event, payload) => rig.events.push([event, payload]),
    },
    log: (m) => rig.logs.push(m),
  }
  return rig
}

/** An engine over a fresh rig whose project has the given script. */
export function engineWith(script: string, over: Partial<EngineInputs> = {}) {
  const rig = createEngineRig(over)
  rig.inputs.project = projectOf({ ...rig.inputs.project, referenceSpeech: script })
  const engine = createLiveEngine(rig.ports)
  return { rig, engine, ...engine.internals }
}
