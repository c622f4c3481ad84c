// Speech-client ports whose HTTP answers come from a script of handlers and whose files live in a
// map: for the rules that need exact answers (retries, event-stream lines, statuses).
import type { http } from '@/host'
import type { SpeechSettings } from '@/base/settings'
import type { SpeechPorts } from '../clients/ports'

export interface Sent {
  url: string
  options: http.FetchOptions
}

/** An answer: a response (data as given), or a thrown string (the service's transport failure). */
export type Answer = { status: number; data?: unknown } | { refuse: string }
export type Route = (sent: Sent) => Answer

export interface Scripted {
  ports: SpeechPorts
  sent: Sent[]
  files: Map<string, Uint8Array>
  sleeps: number[]
  logs: string[]
  storage: Map<string, string>
  downloads: { m3u8Url: string; outputPath: string }[]
  dirs: string[]
  /** answers in order for URLs containing the key; the last one repeats */
  route(key: string, ...answers: Answer[]): void
  settings: SpeechSettings
}

export const SETTINGS: SpeechSettings = {
  fish_speech_base_url: 'http://fish.test:7860',
  cosy_voice_base_url: 'http://cosy.test:7860',
  gpt_sovits_base_url: 'http://sovits.test:9880',
  local_model_base_url: 'http://cosy.test:7860',
  s1_sample_url: '',
  default_ref_audio: 'reference.wav',
}

export function scriptedPorts(opts: { download?: (url: string, out: string, files: Map<string, Uint8Array>) => string } = {}): Scripted {
  const routes: { key: string; answers: Answer[] }[] = []
  const storage = new Map<string, string>()
  const s: Scripted = {
    sent: [],
    files: new Map(),
    sleeps: [],
    logs: [],
    storage,
    downloads: [],
    dirs: [],
    settings: { ...SETTINGS },
    route(key, ...answers) {
      routes.unshift({ key, answers })
    },
    ports: undefined as unknown as SpeechPorts,
  }
  let seq = 0
  s.ports = {
    async fetch(url: string, options: http.FetchOptions = {}) {
      s.sent.push({ url, options })
      const r = routes.find((x) => url.includes(x.key))
      if (!r) throw `error sending request for url (${url}): no route`
      const a = r.answers.length > 1 ? r.answers.shift()! : r.answers[0]
      if ('refuse' in a) throw a.refuse
      return { url, status: a.status, ok: a.status >= 200 && a.status < 300, headers: {}, rawHeaders: {}, data: a.data } as any
    },
    async readAudioFile(p) {
      const b = s.files.get(p)
      if (!b) throw `No such file or directory (os error 2): ${p}`
      return b
    },
    async writeFileBytes(p, c) {
      s.files.set(p, new Uint8Array(c))
    },
    async fileExists(p) {
      return s.files.has(p)
    },
    async ensureDirectoryExists(p) {
      s.dirs.push(p)
    },
    async downloadM3u8(m3u8Url, outputPath) {
      s.downloads.push({ m3u8Url, outputPath })
      if (opts.download) return opts.download(m3u8Url, outputPath, s.files)
      s.files.set(outputPath, new Uint8Array([0xff, 0xfb, 0x90, 0x00]))
      return outputPath
    },
    appCacheDir: async () => '/cache/app',
    settings: async () => s.settings,
    storage: {
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
    },
    sleep: async (ms) => void s.sleeps.push(ms),
    random: () => ((seq = (seq * 7 + 3) % 101) + 0.5) / 101,
    now: () => 1_700_000_000_000,
    log: (m) => void s.logs.push(m),
  }
  return s
}
