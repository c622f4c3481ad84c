// The project record `liveConfig`: its shape and defaults, the reference-script format, the
// project-information text for the chat prompts, and reading and storing the record.
//
// Every reader takes a missing member, object or record as the default given here.

export interface Project {
  name: string
  price: string
  specs: string
  sell: string
  sellingPoint: string
  deliveryMethod: string
  /** "1" physical delivery, "2" virtual delivery, "3" no delivery */
  type: string
  referenceSpeech: string
  referenceKeywords: Record<string, string[]>
  /** label of the script's language, e.g. "中文" (written by the project dialog only) */
  referenceSpeechLanguage?: string
}

export interface Anchor {
  name: string
  context: string
  characteristics: string
  /** "female" | "male" | "clone" | "s1" | "cosyVoice" */
  sex: string
  voice: string
  language: string
  rate: number
  volume: number
}

export interface AudioSettings {
  savePath: string
}

export interface ProjectEntry {
  project: Partial<Project>
  anchor: Anchor
  audio: AudioSettings
}

export interface LiveSettings {
  intervalAdjustMode: 'auto' | 'manual'
  manualIntervalTime: number
}

export interface LiveConfig {
  project?: Partial<Project> | null
  anchor?: Partial<Anchor>
  audio?: Partial<AudioSettings>
  projects?: ProjectEntry[]
  settings?: Partial<LiveSettings>
  [other: string]: unknown
}

export const CONFIG_KEY = 'liveConfig'
export const PROJECT_UPDATED = 'project-updated'

export const DEFAULT_CLONE_VOICE = 'FunAudioLLM/CosyVoice2-0.5B:claire'
/** Voice of an anchor made by the projects page. */
export const NEW_PROJECT_VOICE = 'zh-CN-XiaoxiaoNeural'
/** Voice of the live-room page's default anchor. */
export const LIVE_ROOM_VOICE = 'zh-CN-XiaoyiNeural'

export function defaultProject(): Project {
  return {
    name: '',
    price: '',
    specs: '',
    sell: '',
    sellingPoint: '',
    deliveryMethod: '',
    type: '1',
    referenceSpeech: '',
    referenceKeywords: {},
  }
}

export function defaultAnchor(voice: string = NEW_PROJECT_VOICE): Anchor {
  return { name: '', context: '', characteristics: '', sex: 'female', voice, language: 'zh-CN', rate: 0, volume: 0 }
}

export function defaultSettings(): LiveSettings {
  return { intervalAdjustMode: 'auto', manualIntervalTime: 6 }
}

const text = (v: unknown, d: string) => (typeof v === 'string' ? v : d)
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
const obj = (v: unknown): Record<string, any> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as any) : {})

/** A project with every missing field at its default. */
export function projectOf(raw: unknown): Project {
  const p = obj(raw)
  const d = defaultProject()
  const out: Project = {
    name: text(p.name, d.name),
    price: text(p.price, d.price),
    specs: text(p.specs, d.specs),
    sell: text(p.sell, d.sell),
    sellingPoint: text(p.sellingPoint, d.sellingPoint),
    deliveryMethod: text(p.deliveryMethod, d.deliveryMethod),
    type: text(p.type, d.type),
    referenceSpeech: text(p.referenceSpeech, d.referenceSpeech),
    referenceKeywords: obj(p.referenceKeywords),
  }
  if (typeof p.referenceSpeechLanguage === 'string') out.referenceSpeechLanguage = p.referenceSpeechLanguage
  return out
}

/** An anchor with every missing field at its default (`voice` given for the caller's default). */
export function anchorOf(raw: unknown, voice?: string): Anchor {
  const a = obj(raw)
  const sex = text(a.sex, 'female')
  const d = defaultAnchor(voice ?? (sex === 'clone' ? DEFAULT_CLONE_VOICE : NEW_PROJECT_VOICE))
  return {
    name: text(a.name, d.name),
    context: text(a.context, d.context),
    characteristics: text(a.characteristics, d.characteristics),
    sex,
    voice: text(a.voice, d.voice),
    language: text(a.language, d.language),
    rate: num(a.rate, 0),
    volume: num(a.volume, 0),
  }
}

export function settingsOf(raw: unknown): LiveSettings {
  const s = obj(raw)
  return {
    intervalAdjustMode: s.intervalAdjustMode === 'manual' ? 'manual' : 'auto',
    manualIntervalTime: num(s.manualIntervalTime, 6),
  }
}

/** The record's project list (empty when absent or not a list). */
export function projectsOf(config: LiveConfig | null): ProjectEntry[] {
  return Array.isArray(config?.projects) ? (config!.projects as ProjectEntry[]) : []
}

// ---- the reference script ----

export const OPENING_CATEGORY = '开场白'

export interface ScriptEntry {
  category: string
  text: string
}

/**
 * The entries of a script: a line that begins with "[" and holds a "]" opens an entry (category
 * between them, trimmed); other non-blank lines continue it; parts are joined with one blank.
 * Lines before the first entry, and entries with an empty category, are dropped.
 */
export function parseScript(script: string): ScriptEntry[] {
  const out: ScriptEntry[] = []
  let current: { category: string; parts: string[] } | null = null
  const close = () => {
    if (current && current.category) out.push({ category: current.category, text: current.parts.join(' ').trim() })
  }
  for (const raw of script.trim().split('\n')) {
    const close_ = raw.indexOf(']')
    if (raw.startsWith('[') && close_ > 0) {
      close()
      current = { category: raw.substring(1, close_).trim(), parts: [] }
      const first = raw.substring(close_ + 1).trim()
      if (first) current.parts.push(first)
    } else if (current && raw.trim()) {
      current.parts.push(raw.trim())
    }
  }
  close()
  return out
}

/** The project-information text given to the chat prompts. */
export function generateProjectInfo(project: Partial<Project>): string {
  const p = projectOf(project)
  let info = `商品名称：${p.name}#价格：${p.price}#规格：${p.specs}#促销信息：${p.sell}#卖点：${p.sellingPoint}`
  if (p.type !== '3' && p.deliveryMethod) info += `#交付方式：${p.deliveryMethod}`
  return info
}

// ---- storage ----

export interface RecordPorts {
  storage: Pick<Storage, 'getItem' | 'setItem'>
  /** announces a stored record */
  announce: () => void
  /** shows an error text to the host */
  showError: (message: string) => void
  /** the text of a message key */
  t: (key: string) => string
}

export interface RecordStore {
  loadConfigFromStorage(): LiveConfig | null
  /** Stores the record whole and announces it; false (with the error shown) when storing failed. */
  saveConfigToStorage(record: LiveConfig): boolean
}

export function createRecordStore(ports: RecordPorts): RecordStore {
  return {
    loadConfigFromStorage() {
      let raw: string | null
      try {
        raw = ports.storage.getItem(CONFIG_KEY)
      } catch {
        return null
      }
      if (raw === null) return null
      try {
        const value = JSON.parse(raw)
        return value && typeof value === 'object' && !Array.isArray(value) ? (value as LiveConfig) : null
      } catch {
        return null
      }
    },
    saveConfigToStorage(record) {
      try {
        ports.storage.setItem(CONFIG_KEY, JSON.stringify(record))
      } catch {
        ports.showError(ports.t('projects.saveFail'))
        return false
      }
      ports.announce()
      return true
    },
  }
}
