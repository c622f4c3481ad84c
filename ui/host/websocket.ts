// Page side of the window host's websocket extension ("plugin:websocket|connect" and "|send").
// Messages of a connection reach its listener in arrival order; an abnormal end arrives as a
// Close with code 1006.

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
