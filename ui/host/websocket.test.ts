import { beforeEach, describe, expect, it, vi } from 'vitest'

const state = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: any }[],
  handler: null as null | ((m: string | Uint8Array) => void),
  closed: 0,
  refuse: false,
}))
vi.mock('./core', () => ({
  channel: (fn: (m: string | Uint8Array) => void) => {
    state.handler = fn
    return { id: 77, close: () => void state.closed++ }
  },
  invoke: async (cmd: string, args: any) => {
    state.calls.push({ cmd, args })
    if (state.refuse) throw 'TLS handshake failed: certificate verify failed'
    return cmd.endsWith('|connect') ? 5 : null
  },
}))

import { connect, type WsMessage } from './websocket'

beforeEach(() => {
  state.calls = []
  state.handler = null
  state.closed = 0
  state.refuse = false
})

describe('the websocket extension wrapper', () => {
  it('connects with the channel and options, and hands what arrives to the listener in order', async () => {
    const got: WsMessage[] = []
    const ws = await connect('wss://h.test/p?q=1', (m) => got.push(m), { writeBufferSize: 20000, headers: [['cookie', 'a=1']] })
    expect(ws.id).toBe(5)
    expect(state.calls[0]).toEqual({
      cmd: 'plugin:websocket|connect',
      args: { url: 'wss://h.test/p?q=1', onMessage: 77, options: { writeBufferSize: 20000, headers: [['cookie', 'a=1']] } },
    })
    state.handler!(new Uint8Array([1, 2]))
    state.handler!('{"type":"Text","data":"hi"}')
    state.handler!('not json')
    expect(state.closed).toBe(0)
    state.handler!('{"type":"Close","data":{"code":1006,"reason":""}}')
    expect(got).toEqual([
      { type: 'Binary', data: new Uint8Array([1, 2]) },
      { type: 'Text', data: 'hi' },
      { type: 'Close', data: { code: 1006, reason: '' } },
    ])
    expect(state.closed).toBe(1)
  })

  it('sends binary data as octets, pings as byte lists and the rest as it is', async () => {
    const ws = await connect('wss://h.test/', () => {})
    await ws.send({ type: 'Binary', data: [0x3a, 0x02, 0x68, 0x62] })
    await ws.send({ type: 'Ping', data: new Uint8Array([9]) })
    await ws.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
    expect(state.calls.slice(1)).toEqual([
      { cmd: 'plugin:websocket|send', args: { id: 5, message: { type: 'Binary' }, data: new Uint8Array([0x3a, 0x02, 0x68, 0x62]) } },
      { cmd: 'plugin:websocket|send', args: { id: 5, message: { type: 'Ping', data: [9] } } },
      { cmd: 'plugin:websocket|send', args: { id: 5, message: { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } } } },
    ])
  })

  it('a refused connect rejects with the core\'s text and closes its channel', async () => {
    state.refuse = true
    await expect(connect('wss://h.test/', () => {})).rejects.toBe('TLS handshake failed: certificate verify failed')
    expect(state.closed).toBe(1)
  })
})
