import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SocketCli, browserTimers } from './SocketCli'
import { FakeConnection } from '../testing/fakes'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

function open(opts: { refuse?: boolean; hold?: Promise<void> } = {}) {
  const made: FakeConnection[] = []
  const cli = new SocketCli('wss://x.test/', { writeBufferSize: 1 }, () => {}, new Uint8Array([0x3a, 0x02, 0x68, 0x62]), {
    connect: async (url, listener, options) => {
      if (opts.hold) await opts.hold
      if (opts.refuse) throw 'refused'
      const c = new FakeConnection(made.length + 1, url, listener, options)
      made.push(c)
      return c
    },
    timers: browserTimers,
  })
  return { cli, made }
}

describe('SocketCli', () => {
  it('sends bytes as one binary message while open, and refuses once closed', async () => {
    const { cli, made } = open()
    await cli.opened
    await cli.send(new Uint8Array([1, 2]))
    expect(made[0].sent).toEqual([{ type: 'Binary', data: new Uint8Array([1, 2]) }])
    cli.disconnect()
    expect(made[0].sent.at(-1)).toEqual({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
    await expect(cli.send(new Uint8Array([3]))).rejects.toBe('WebSocket连接已关闭')
    await vi.advanceTimersByTimeAsync(30000)
    expect(made[0].sent.filter((m) => m.type === 'Binary')).toHaveLength(1)
  })

  it('a send the extension refuses fails with the closed text and marks the socket closed', async () => {
    const { cli, made } = open()
    await cli.opened
    made[0].failSends = true
    await expect(cli.send(new Uint8Array([1]))).rejects.toBe('WebSocket连接已关闭')
    expect(cli.isConnected).toBe(false)
  })

  it('a refused connect leaves it closed', async () => {
    const { cli } = open({ refuse: true })
    await cli.opened
    expect([cli.isConnected, cli.ws, cli.isConnectionActive()]).toEqual([false, null, false])
  })

  it('a disconnect while still opening closes the connection once it opens', async () => {
    let go!: () => void
    const { cli, made } = open({ hold: new Promise((r) => (go = r)) })
    cli.disconnect()
    go()
    await cli.opened
    expect(cli.ws).toBe(null)
    expect(made[0].sent).toEqual([{ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } }])
  })
})
