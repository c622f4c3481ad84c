// What the speech-server clients use: the window host's HTTP service, the core's file commands,
// the page settings, local storage, a clock and a random source. Tests hand in their own.
import { files, http, invoke, path } from '@/host'
import { speechSettings, type SpeechSettings } from '@/base/settings'

export interface SpeechPorts {
  fetch: typeof http.fetch
  readAudioFile(path: string): Promise<Uint8Array>
  writeFileBytes(path: string, content: Uint8Array): Promise<void>
  fileExists(path: string): Promise<boolean>
  ensureDirectoryExists(path: string): Promise<void>
  /** the core's `download_m3u8_to_mp3`: resolves with the output path */
  downloadM3u8(m3u8Url: string, outputPath: string): Promise<string>
  appCacheDir(): Promise<string>
  settings(): Promise<SpeechSettings>
  storage: Pick<Storage, 'getItem' | 'setItem'>
  sleep(ms: number): Promise<void>
  random(): number
  now(): number
  /** SHA-1 of the bytes as 40 lower-case hexadecimal digits; absent without the page's crypto service */
  sha1Hex?: (bytes: Uint8Array) => Promise<string>
  /** where a failure's cause goes (never a key) */
  log(message: string): void
}

export async function subtleSha1(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-1', bytes as Uint8Array<ArrayBuffer>)
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('')
}

/** The program's own services. */
export function hostSpeechPorts(): SpeechPorts {
  return {
    fetch: http.fetch,
    readAudioFile: files.readAudioFile,
    writeFileBytes: files.writeFileBytes,
    fileExists: files.fileExists,
    ensureDirectoryExists: files.ensureDirectoryExists,
    downloadM3u8: (m3u8Url, outputPath) => invoke<string>('download_m3u8_to_mp3', { m3u8Url, outputPath }),
    appCacheDir: path.appCacheDir,
    settings: speechSettings,
    storage: window.localStorage,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    random: Math.random,
    now: Date.now,
    sha1Hex: globalThis.crypto?.subtle ? subtleSha1 : undefined,
    log: (m) => console.error(m),
  }
}

/** An error's text: a string itself, else its message, else its text form. */
export function reasonOf(e: unknown, fallback = '未知错误'): string {
  if (typeof e === 'string') return e || fallback
  if (e instanceof Error && e.message) return e.message
  if (e !== null && e !== undefined) {
    const s = String(e)
    if (s) return s
  }
  return fallback
}

/** A base address without trailing "/". */
export const trimBase = (url: string) => url.replace(/\/+$/, '')
