// What the Fish-Speech and CosyVoice clients share: the retry rule, the event-stream reader, the
// reference-audio descriptors of a Gradio server and the small name helpers.
import { http } from '@/host'
import { reasonOf, type SpeechPorts } from './ports'

export const RETRY_CONFIG = { maxRetries: 3, baseDelay: 2000, maxDelay: 15000 } as const

/** Runs `action` up to three times, waiting 2 s and then 4 s after a failure. */
export async function retryRequest<T>(ports: Pick<SpeechPorts, 'sleep'>, action: () => Promise<T>, step: string): Promise<T> {
  let last: unknown
  for (let attempt = 1; attempt <= RETRY_CONFIG.maxRetries; attempt++) {
    try {
      return await action()
    } catch (e) {
      last = e
      if (attempt < RETRY_CONFIG.maxRetries)
        await ports.sleep(Math.min(RETRY_CONFIG.baseDelay * 2 ** (attempt - 1), RETRY_CONFIG.maxDelay))
    }
  }
  throw new Error(`${step} 失败，已重试 ${RETRY_CONFIG.maxRetries} 次: ${reasonOf(last)}`)
}

/** GET an event stream as text; the JSON of its last "data: " line. */
export async function fetchSSEData(ports: Pick<SpeechPorts, 'fetch'>, url: string, timeoutSecs: number): Promise<unknown> {
  const r = await ports.fetch<string>(url, { method: 'GET', responseType: http.ResponseType.Text, timeout: timeoutSecs })
  if (!r.ok) throw new Error(`SSE request failed: ${r.status}`)
  const lines = String(r.data ?? '')
    .split('\n')
    .filter((l) => l.startsWith('data: '))
  const last = lines.at(-1)
  if (last === undefined) throw new Error('未找到有效的 data 行')
  return JSON.parse(last.slice('data: '.length).trim())
}

/** Begins with "http://" or "https://", in any letter case. */
export const isUrl = (text: string) => /^https?:\/\//i.test(text)

/** A path the server cannot fetch itself. */
export function isLocalPath(p: string): boolean {
  if (p.startsWith('file://')) return true
  if (!p.startsWith('http://') && !p.startsWith('https://') && !p.startsWith('ftp://')) return true
  return p.includes(':\\') || p.startsWith('/') || p.startsWith('./') || p.startsWith('../')
}

const UPLOAD_ID_CHARS = 'abcdefghijklmnopqrstuvwxyz0123456789'

export function generateUploadId(random: () => number): string {
  let id = ''
  for (let i = 0; i < 12; i++) id += UPLOAD_ID_CHARS[Math.floor(random() * UPLOAD_ID_CHARS.length) % UPLOAD_ID_CHARS.length]
  return id
}

/** The last segment after "/" or "\", or "audio.wav" when that is empty. */
export function extractFileName(p: string): string {
  return p.split(/[\\/]/).at(-1) || 'audio.wav'
}

const MIME: Record<string, string> = {
  wav: 'audio/wav',
  mp3: 'audio/mpeg',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
}

/** By the text after the last "." of the name, in lower case; "audio/wav" for anything else. */
export function mimeTypeOf(name: string): string {
  return MIME[name.slice(name.lastIndexOf('.') + 1).toLowerCase()] ?? 'audio/wav'
}

const FILE_META = { _type: 'gradio.FileData' } as const

export interface FileDescriptor {
  path: string
  url?: string
  size: number
  orig_name: string
  mime_type: string
  is_stream?: boolean
  meta: typeof FILE_META
}

/** Fish-Speech's descriptor of a reference address. */
export function fishDescriptor(url: string): FileDescriptor {
  const name = url.split('/').at(-1) || 'audio.wav'
  return { path: url, url, size: 0, orig_name: name, mime_type: mimeTypeOf(name), is_stream: false, meta: FILE_META }
}

/** CosyVoice's descriptor of a reference address. */
export function cosyUrlDescriptor(url: string): FileDescriptor {
  const name = extractFileName(url)
  return { path: url, url, size: 0, orig_name: name, mime_type: mimeTypeOf(name), meta: FILE_META }
}

/** CosyVoice's descriptor of an uploaded file. */
export function cosyUploadDescriptor(u: { serverPath: string; fileName: string; size: number; mimeType: string }): FileDescriptor {
  return { path: u.serverPath, size: u.size, orig_name: u.fileName, mime_type: u.mimeType, meta: FILE_META }
}

export const getCacheKey = (base: string, p: string) => `${base}|${p}`
