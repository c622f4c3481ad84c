// Page side of the window host's HTTP service ("host:http.fetch"): one request per call, made by
// the core, so any http or https address can be reached regardless of the page's origin.
import { invoke } from './core'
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
  static bytes(bytes: Iterable<number> | ArrayLike<number> | ArrayBuffer): Body {
    const list = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes
    return new Body('Bytes', Array.from(list as ArrayLike<number>))
  }
}

export interface FetchOptions {
  method?: string
  headers?: Record<string, string>
  body?: Body
  /** Time limit; a plain number counts whole seconds. Absent: no limit. */
  timeout?: number
  /** How the body is read: JSON (default), Text, or Binary (a list of byte values). */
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
   * response whose body is not JSON). Text: the text. Binary: the byte values.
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
 * Sends one request. Rejects with the service's error text when the server cannot be reached,
 * the time limit passes, or a successful JSON response is not JSON.
 */
export function fetch<T = any>(url: string, options: FetchOptions = {}): Promise<Response<T>> {
  const args: Record<string, unknown> = {
    url,
    method: (options.method ?? 'GET').toUpperCase(),
    responseType: responseTypeName(options.responseType),
  }
  if (options.headers) args.headers = options.headers
  if (options.body) args.body = { type: options.body.type, payload: options.body.payload }
  if (options.timeout !== undefined) args.timeout = options.timeout
  if (options.proxyPort !== undefined) args.proxyPort = options.proxyPort
  return invoke<Response<T>>('host:http.fetch', args)
}

const TRANSPORT_FAILURE = 'error sending request for url ('

/**
 * True for the service's failure to reach the server at all (connection refused, name not
 * resolved, TLS refused, time limit passed), as opposed to a reply it could not read.
 */
export function isTransportError(e: unknown): boolean {
  return errorText(e).startsWith(TRANSPORT_FAILURE)
}
