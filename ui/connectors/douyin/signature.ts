// The push address's signature: MD5 of the signature input (one byte per character, its low 8
// bits), signed by the live site's `frontierSign`. That script runs in a sandboxed frame of its
// own ("/signer.html"), which cannot reach the core; the page talks to it by message.
import { md5 } from 'js-md5'

export function signatureInput(roomId: string, uniqueId: string): string {
  return (
    'live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.14-beta.0,' +
    `room_id=${roomId},sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=${uniqueId},` +
    'device_platform=web,device_type=,ac=,identity=audience'
  )
}

/** 32 lower-case hex digits of the MD5 over the low byte of each UTF-16 code unit. */
export function stubDigest(input: string): string {
  const bytes = new Uint8Array(input.length)
  for (let i = 0; i < input.length; i++) bytes[i] = input.charCodeAt(i) & 0xff
  return md5(bytes)
}

/** One end of the signing frame: post a message to it, hear its answers. */
export interface SignerFrame {
  post(message: unknown): void
  onMessage(fn: (message: any) => void): void
}

export interface SignerPorts {
  /** Opens the frame; resolves once its script is ready. */
  openFrame(): Promise<SignerFrame>
  /** The replacement signing script's code, or "" for the built-in stand-in. */
  replacementCode(): Promise<string>
  timers: { setTimeout(fn: () => void, ms: number): unknown; clearTimeout(id: unknown): void }
  /** Time limit of one answer. */
  timeoutMs?: number
}

export type Signer = (stub: string) => Promise<string>

export function createFrameSigner(ports: SignerPorts): Signer {
  let next = 1
  const waiting = new Map<number, { resolve(m: any): void; reject(e: unknown): void }>()
  let ready: Promise<SignerFrame> | null = null

  const ask = (frame: SignerFrame, message: Record<string, unknown>): Promise<any> =>
    new Promise((resolve, reject) => {
      const id = next++
      const timer = ports.timers.setTimeout(() => {
        waiting.delete(id)
        reject('signing frame did not answer')
      }, ports.timeoutMs ?? 5000)
      waiting.set(id, {
        resolve: (m) => {
          ports.timers.clearTimeout(timer)
          if (m.tolvanySigner === 'failed') reject(String(m.error))
          else resolve(m)
        },
        reject,
      })
      frame.post({ ...message, id })
    })

  const open = async (): Promise<SignerFrame> => {
    const frame = await ports.openFrame()
    frame.onMessage((m) => {
      const w = m && typeof m.id === 'number' ? waiting.get(m.id) : undefined
      if (!w) return
      waiting.delete(m.id)
      w.resolve(m)
    })
    const code = await ports.replacementCode()
    if (code) await ask(frame, { tolvanySigner: 'load', code })
    return frame
  }

  return async (stub) => {
    ready ??= open().catch((e) => {
      ready = null
      throw e
    })
    const frame = await ready
    const answer = await ask(frame, { tolvanySigner: 'sign', stub })
    return String(answer.signature)
  }
}

/** The frame in this document: a hidden sandboxed iframe (scripts only, an opaque origin). */
export function openSignerIframe(src = '/signer.html'): Promise<SignerFrame> {
  return new Promise((resolve) => {
    const iframe = document.createElement('iframe')
    iframe.setAttribute('sandbox', 'allow-scripts')
    iframe.style.display = 'none'
    iframe.src = src
    const listeners: ((m: any) => void)[] = []
    const frame: SignerFrame = {
      post: (m) => iframe.contentWindow?.postMessage(m, '*'),
      onMessage: (fn) => listeners.push(fn),
    }
    window.addEventListener('message', (e) => {
      if (e.source !== iframe.contentWindow) return
      if (e.data?.tolvanySigner === 'ready') resolve(frame)
      else for (const l of listeners) l(e.data)
    })
    document.body.appendChild(iframe)
  })
}
