// The CosyVoice client: reference upload with its cache, the Gradio call "generate_audio", its
// event stream, and the result playlist saved by the core's segmented download.
import { http } from '@/host'
import {
  cosyUploadDescriptor,
  cosyUrlDescriptor,
  extractFileName,
  generateUploadId,
  getCacheKey,
  isLocalPath,
  isUrl,
  mimeTypeOf,
  type FileDescriptor,
} from './gradio'
import { reasonOf, type SpeechPorts } from './ports'

export const UPLOAD_CACHE_KEY = 'cosyVoiceUploadCacheV1'

export interface CosyVoiceParams {
  tts_text: string
  mode_select: string
  prompt_text?: string
  instruct_text?: string
  seed?: number
  speed?: number
  audio_file_path?: string
  outputfile?: string
  api_base_url?: string
}

export interface UploadedFile {
  serverPath: string
  fileName: string
  size: number
  mimeType: string
}

interface CacheEntry extends UploadedFile {
  savedAt: number
  /** SHA-1 of the bytes uploaded: a file changed in place, even to the same size, is uploaded again */
  digest: string
}

const CLONING_MODES = new Set(['3s极速复刻', '跨语种复刻'])

/** Time limits, in seconds as the HTTP service counts them. */
const UPLOAD_SECS = 60
const CALL_SECS = 30
const EVENTS_SECS = 120

/** 32-bit string hash over the bytes, when the page has no SHA-1. */
function fallbackDigest(bytes: Uint8Array): string {
  let h = 0
  for (const b of bytes) h = (Math.imul(h, 31) + b) >>> 0
  return `${bytes.length}:${h.toString(16)}`
}

function loadCache(storage: SpeechPorts['storage']): Record<string, CacheEntry> {
  try {
    const v = JSON.parse(storage.getItem(UPLOAD_CACHE_KEY) ?? 'null')
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {}
  } catch {
    return {}
  }
}

/** The server path from an upload answer: a list (or a JSON text of one), or {data: list}. */
function serverPathOf(data: unknown): unknown {
  let v = data
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v)
    } catch {
      v = [v]
    }
  }
  if (Array.isArray(v) && v.length) return v[0]
  const inner = (v as { data?: unknown } | null)?.data
  if (Array.isArray(inner) && inner.length) return inner[0]
  throw new Error('上传响应解析失败')
}

/** Host of an address, in lower case; "" when it is not one. */
function hostOf(url: string): string {
  try {
    return new URL(url).hostname.toLowerCase()
  } catch {
    return ''
  }
}

const DOMAIN_HTTP = /^http:\/\/(?:[^/:?#.]+\.)*[A-Za-z]{2,}(?::\d+)?(?:\/.*)?$/

/**
 * The address the result playlist is fetched from. An http address on a named host goes to https,
 * except on the configured server's own host: a plain-http server on the local network serves its
 * results over http too.
 */
export function resultAddress(url: string, base: string): string {
  let u = url.replace('/gradio_a/', '/')
  if (DOMAIN_HTTP.test(u) && hostOf(u) !== hostOf(base)) u = 'https://' + u.slice('http://'.length)
  return u
}

export function createCosyVoice(ports: SpeechPorts) {
  // Read once when the page loads; written whole after every change.
  const cache = loadCache(ports.storage)
  const save = () => {
    try {
      ports.storage.setItem(UPLOAD_CACHE_KEY, JSON.stringify(cache))
    } catch {}
  }
  const digestOf = (bytes: Uint8Array) => (ports.sha1Hex ? ports.sha1Hex(bytes) : Promise.resolve(fallbackDigest(bytes)))

  async function uploadLocalFileToGradio(base: string, localPath: string, force = false): Promise<UploadedFile & { cached?: boolean }> {
    const fileName = extractFileName(localPath)
    const mimeType = mimeTypeOf(fileName)
    const key = getCacheKey(base, localPath)
    const bytes = await ports.readAudioFile(localPath)
    const digest = await digestOf(bytes)
    const hit = cache[key]
    if (!force && hit?.serverPath && hit.size === bytes.length && hit.digest === digest)
      return { serverPath: hit.serverPath, fileName: hit.fileName, size: hit.size, mimeType: hit.mimeType, cached: true }
    const uploadId = generateUploadId(ports.random)
    const boundary = `----TolvanyFormBoundary${ports.now().toString(16)}${ports.random().toString(16).slice(2)}`
    const enc = new TextEncoder()
    const head = enc.encode(
      `--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="${encodeURIComponent(fileName)}"\r\n` +
        `Content-Type: ${mimeType}\r\n\r\n`,
    )
    const tail = enc.encode(`\r\n--${boundary}--\r\n`)
    const body = new Uint8Array(head.length + bytes.length + tail.length)
    body.set(head, 0)
    body.set(bytes, head.length)
    body.set(tail, head.length + bytes.length)
    const r = await ports.fetch<unknown>(`${base}/gradio_api/upload?upload_id=${uploadId}`, {
      method: 'POST',
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, Accept: 'application/json' },
      body: http.Body.bytes(body),
      timeout: UPLOAD_SECS,
    })
    if (!r.ok) throw new Error(`上传本地文件失败: ${r.status}`)
    const serverPath = serverPathOf(r.data) as string
    const entry: UploadedFile = { serverPath, fileName, size: bytes.length, mimeType }
    cache[key] = { ...entry, savedAt: ports.now(), digest }
    save()
    return entry
  }

  async function generate(p: CosyVoiceParams): Promise<string | undefined> {
    const base = p.api_base_url && p.api_base_url.trim() ? p.api_base_url : (await ports.settings()).cosy_voice_base_url
    let reference: FileDescriptor | null = null
    let fromCache = false
    const refPath = p.audio_file_path
    const uploaded = !!refPath && CLONING_MODES.has(p.mode_select) && !isUrl(refPath)
    if (refPath && CLONING_MODES.has(p.mode_select)) {
      if (isUrl(refPath)) {
        reference = cosyUrlDescriptor(refPath)
      } else {
        const u = await uploadLocalFileToGradio(base, refPath)
        fromCache = !!u.cached
        reference = cosyUploadDescriptor(u)
      }
    }
    const data: unknown[] = [
      p.tts_text,
      p.mode_select,
      '',
      p.prompt_text || '',
      reference,
      null,
      p.instruct_text || '',
      p.seed ?? 0,
      false,
      p.speed ?? 1,
    ]
    const call = () =>
      ports.fetch<any>(`${base}/gradio_api/call/generate_audio`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: http.Body.json({ data }),
        timeout: CALL_SECS,
      })
    let called = await call()
    if (!called.ok && uploaded && fromCache) {
      // The server may have dropped an upload it once knew: send the file again, once.
      data[4] = cosyUploadDescriptor(await uploadLocalFileToGradio(base, refPath!, true))
      called = await call()
    }
    if (!called.ok) throw new Error(`获取事件ID失败: ${called.status}`)
    const list = called.data?.data
    const eventId = Array.isArray(list) && list.length ? list[0] : called.data?.event_id
    if (eventId === undefined || eventId === null || eventId === '') throw new Error('未获取到事件ID')

    const events = await ports.fetch<string>(`${base}/gradio_api/call/generate_audio/${eventId}`, {
      method: 'GET',
      headers: { Accept: 'text/event-stream', 'Cache-Control': 'no-cache' },
      responseType: http.ResponseType.Text,
      timeout: EVENTS_SECS,
    })
    if (!events.ok) throw new Error(`获取结果失败: ${events.status}`)
    const text = String(events.data ?? '')
    if (/^event:\s*error/m.test(text) && /^data:\s*null/m.test(text)) {
      if (refPath && isLocalPath(refPath)) {
        delete cache[getCacheKey(base, refPath)]
        save()
      }
      throw new Error('CosyVoice SSE 错误: data 为 null')
    }
    let url: unknown
    for (const line of text.split('\n')) {
      if (!line.startsWith('data: ')) continue
      const rest = line.slice(6)
      if (rest.trim() === '[DONE]') break
      if (!rest.trim() || rest === 'null') continue
      let first: any
      try {
        first = JSON.parse(rest)?.[0]
      } catch {
        continue
      }
      if (first === undefined || first === null) continue
      url = first.url
      break
    }
    if (!p.outputfile) return typeof url === 'string' ? url : undefined
    // Asked for a file: an answer without sound is a failure, not an entry that never plays.
    if (typeof url !== 'string' || !url) throw new Error('CosyVoice 未返回音频地址')
    let saved: string
    try {
      saved = await ports.downloadM3u8(resultAddress(url, base), p.outputfile)
    } catch (e) {
      throw new Error(`下载m3u8文件失败: ${reasonOf(e)}`)
    }
    const written = await ports.readAudioFile(p.outputfile).catch(() => new Uint8Array(0))
    if (!written.length) throw new Error('CosyVoice 生成的音频为空')
    return saved
  }

  return {
    uploadLocalFileToGradio,
    async generateAudioToCosyVice(p: CosyVoiceParams): Promise<string | undefined> {
      try {
        return await generate(p)
      } catch (e) {
        ports.log(`CosyVoice synthesis failed: ${reasonOf(e)}`)
        throw e
      }
    },
  }
}
