// Page side of the window host's websocket extension ("plugin:websocket|connect" and "|send").
// Messages of a connection reach its listener in arrival order; an abnormal end arrives as a
// Close with code 1006.
import { channel, invoke } from './core'

export type WsMessage =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: Uint8Array | number[] }
  | { type: 'Ping'; data: Uint8Array | number[] }
  | { type: 'Pong'; data: Uint8Array | number[] }
  | { type: 'Close'; data: { code: number; reason: string } | null }

export interface WsOptions {
  writeBufferSize?: number
  /** sent on the upgrade request; names in lower case */
  headers?: [string, string][]
}

export interface WsConnection {
  readonly id: number
  send(message: WsMessage): Promise<void>
}

export type WsListener = (message: WsMessage) => void

/** Opens a connection; resolves once the handshake is done. */
export type WsConnect = (url: string, listener: WsListener, options?: WsOptions) => Promise<WsConnection>


function octets(data: Uint8Array | number[]): Uint8Array {
  return data instanceof Uint8Array ? data : Uint8Array.from(data)
}

/** The window host's extension: one channel per connection carries what the server sends. */
export const connect: WsConnect = async (url, listener, options = {}) => {
  let ch: { id: number; close(): void } | null = null
  ch = channel((m) => {
    if (typeof m !== 'string') return listener({ type: 'Binary', data: m })
    let message: WsMessage
    try {
      message = JSON.parse(m) as WsMessage
    } catch {
      return
    }
    if (message.type === 'Close') ch?.close()
    listener(message)
  })
  let id: number
  try {
    id = await invoke<number>('plugin:websocket|connect', {
      url,
      onMessage: ch.id,
      options: { writeBufferSize: options.writeBufferSize ?? null, headers: options.headers ?? [] },
    })
  } catch (e) {
    ch.close()
    throw e
  }
  return {
    id,
    // Binary data travels as octets; every other message as JSON.
    send: (message) =>
      invoke<void>(
        'plugin:websocket|send',
        message.type === 'Binary'
          ? { id, message: { type: 'Binary' }, data: octets(message.data) }
          : message.type === 'Ping' || message.type === 'Pong'
            ? { id, message: { type: message.type, data: Array.from(octets(message.data)) } }
            : { id, message },
      ),
  }
}
