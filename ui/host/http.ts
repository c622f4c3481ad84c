// Page side of the window host's HTTP service ("host:http.fetch"): one request per call, made by
// the core, so any http or https address can be reached regardless of the page's origin.
import { asBytes, invoke } from './core'
import { errorText } from './errors'

export enum ResponseType {
  JSON = 1,
  Text = 2,
  Binary = 3,
}

type BodyType = 'Json' | 'Text' | 'Bytes'

/** A request body. Build it with `Body.json`, `Body.text` or `Body.bytes`. */
export class Body {
  private constructor(
    readonly type: BodyType,
    readonly payload: unknown,
  ) {}
  static json(data: unknown): Body {
    return new Body('Json', data)
  }
  static text(text: string): Body {
    return new Body('Text', text)
  }
  /** Bytes sent unchanged; they travel to the core as raw octets. */
  static bytes(bytes: Iterable<number> | ArrayLike<number> | ArrayBuffer): Body {
    if (bytes instanceof Uint8Array) return new Body('Bytes', bytes)
    if (bytes instanceof ArrayBuffer) return new Body('Bytes', new Uint8Array(bytes))
    return new Body('Bytes', Uint8Array.from(bytes as ArrayLike<number>))
  }
}

export interface FetchOptions {
  method?: string
  headers?: Record<string, string>
  body?: Body
  /** Time limit; a plain number counts whole seconds. Absent: no limit. */
  timeout?: number
  /** How the body is read: JSON (default), Text, or Binary (a Uint8Array of the body's bytes). */
  responseType?: ResponseType | 'json' | 'text' | 'binary'
  /** Sends the request through the HTTP proxy at 127.0.0.1 on this port (a proxy core's local port). */
  proxyPort?: number
}

export interface Response<T> {
  /** The address that answered (after redirects). */
  url: string
  status: number
  /** true for a status from 200 to 299 */
  ok: boolean
  /** Header names in lower case; a repeated header keeps its last value. */
  headers: Record<string, string>
  rawHeaders: Record<string, string[]>
  /**
   * JSON: the parsed body ({} for an empty successful body; the raw text for an unsuccessful
   * response whose body is not JSON). Text: the text. Binary: the bytes, as a Uint8Array.
   */
  data: T
}

function responseTypeName(t: FetchOptions['responseType']): 'json' | 'text' | 'binary' {
  switch (t) {
    case ResponseType.Text:
    case 'text':
      return 'text'
    case ResponseType.Binary:
    case 'binary':
      return 'binary'
    default:
      return 'json'
  }
}

/**
 * A binary reply: the head's length in 4 bytes (little endian), the head (the response without
 * `data`, as JSON), then the body's bytes. A caller that cannot take octets gets it as numbers.
 */
export function decodeBinaryReply(reply: Uint8Array | ArrayLike<number>): Response<Uint8Array> {
  const b = asBytes(reply)
  if (b.length < 4) throw 'invalid binary reply from the HTTP service'
  const n = (b[0] | (b[1] << 8) | (b[2] << 16)) + b[3] * 0x1000000
  if (4 + n > b.length) throw 'invalid binary reply from the HTTP service'
  const head = JSON.parse(new TextDecoder().decode(b.subarray(4, 4 + n))) as Omit<Response<Uint8Array>, 'data'>
  return { ...head, data: b.subarray(4 + n) }
}

/** The service's binary reply for a response (stand-ins of the core use it). */
export function encodeBinaryReply(response: Omit<Response<unknown>, 'data'>, body: Uint8Array | ArrayLike<number>): Uint8Array {
  const { data: _data, ...rest } = response as Response<unknown>
  const head = new TextEncoder().encode(JSON.stringify(rest))
  const bytes = asBytes(body)
  const out = new Uint8Array(4 + head.length + bytes.length)
  new DataView(out.buffer).setUint32(0, head.length, true)
  out.set(head, 4)
  out.set(bytes, 4 + head.length)
  return out
}

/**
 * Sends one request. Rejects with the service's error text when the server cannot be reached,
 * the time limit passes, or a successful JSON response is not JSON.
 */
export async function fetch<T = any>(url: string, options: FetchOptions = {}): Promise<Response<T>> {
  const type = responseTypeName(options.responseType)
  const args: Record<string, unknown> = {
    url,
    method: (options.method ?? 'GET').toUpperCase(),
    responseType: type,
  }
  if (options.headers) args.headers = options.headers
  if (options.body) {
    // Bytes go as the call's octets; the other bodies as JSON.
    args.body = options.body.type === 'Bytes' ? options.body.payload : { type: options.body.type, payload: options.body.payload }
  }
  if (options.timeout !== undefined) args.timeout = options.timeout
  if (options.proxyPort !== undefined) args.proxyPort = options.proxyPort
  const reply = await invoke<Response<T> | Uint8Array | number[]>('host:http.fetch', args)
  if (reply instanceof Uint8Array || Array.isArray(reply)) return decodeBinaryReply(reply) as Response<T>
  return reply
}

const TRANSPORT_FAILURE = 'error sending request for url ('

/**
 * True for the service's failure to reach the server at all (connection refused, name not
 * resolved, TLS refused, time limit passed), as opposed to a reply it could not read.
 */
export function isTransportError(e: unknown): boolean {
  return errorText(e).startsWith(TRANSPORT_FAILURE)
}
