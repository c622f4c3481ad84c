import { describe, expect, it, vi } from 'vitest'
import { carriedFlvLoader } from './carriedFlvLoader'
import { fakeMediaCore, type FakeSource } from './testing/mediaCore'

// The loader as mpegts.js's I/O controller drives it, over a stand-in of the core's route.
function rig(sources: Record<string, FakeSource>, refuse?: (url: string) => string | null, direct = vi.fn()) {
  const core = fakeMediaCore(sources, refuse)
  const call = (cmd: string) => async (...a: any[]) => core.handlers[cmd](a[0])
  const ports = {
    media: {
      open: async (url: string, o: any) => (await call('host:media.open')({ url, ...o })) as any,
      read: async (id: number) => {
        const r: any = await call('host:media.read')({ id })
        return r instanceof Uint8Array ? r : null
      },
      close: async (id: number) => void (await call('host:media.close')({ id })),
    },
    fetch: direct as any,
  }
  const Loader = carriedFlvLoader(10808, ports)
  const loader = new Loader(null, { headers: { referer: 'https://site/' } })
  const got: { text: string; at: number; total: number }[] = []
  const events: string[] = []
  loader.onDataArrival = (chunk: ArrayBuffer, at: number, total: number) => got.push({ text: new TextDecoder().decode(chunk), at, total })
  loader.onError = (kind: string, info: { code: number }) => events.push(`error ${kind} ${info.code}`)
  loader.onComplete = (from: number, to: number) => events.push(`complete ${from}-${to}`)
  loader.onURLRedirect = (url: string) => events.push(`redirect ${url}`)
  return { core, loader, got, events, direct }
}

const settle = () => new Promise((r) => setTimeout(r, 10))

describe('carried FLV loader', () => {
  it('hands the pieces on in order through the proxy port and completes at the end', async () => {
    const { core, loader, got, events } = rig({ 'https://cdn/live.flv': { url: 'https://edge/live.flv', pieces: ['FLV', '', 'ab', 'cde'] } })
    loader.open({ url: 'https://cdn/live.flv' }, { from: 0, to: -1 })
    expect(loader.isWorking()).toBe(true)
    await settle()
    expect(core.opened).toEqual([{ url: 'https://cdn/live.flv', proxyPort: 10808, headers: { referer: 'https://site/' } }])
    expect(got).toEqual([
      { text: 'FLV', at: 0, total: 3 },
      { text: 'ab', at: 3, total: 5 },
      { text: 'cde', at: 5, total: 8 },
    ])
    expect(events).toEqual(['redirect https://edge/live.flv', 'complete 0-7'])
    expect(core.peakWaiting).toBe(1) // one read at a time: the core is asked only for what was taken
    expect(loader.isWorking()).toBe(false)
  })

  it.each([
    ['a bad status', { status: 403, pieces: ['denied'] }, 'error HttpStatusCodeInvalid 403', [1]],
    ['a failed transfer', { pieces: ['FLV'], then: { fail: 'the media stream failed: reset' } }, 'error UnrecoverableEarlyEof -1', []],
  ] as const)('reports %s as the player error', async (_n, src, event, closed) => {
    const { core, loader, events } = rig({ 'https://cdn/live.flv': src as unknown as FakeSource })
    loader.open({ url: 'https://cdn/live.flv' }, { from: 0, to: -1 })
    await settle()
    expect(events).toEqual([event])
    expect(core.closed).toEqual(closed)
  })

  it('abort closes the endless stream and nothing arrives after it', async () => {
    const { core, loader, got, events } = rig({ 'https://cdn/live.flv': { pieces: ['FLV'], then: 'endless' } })
    loader.open({ url: 'https://cdn/live.flv' }, { from: 0, to: -1 })
    await settle()
    expect(got.length).toBe(1)
    loader.abort()
    loader.destroy()
    const reads = core.reads.get(1)
    await settle()
    expect(core.closed).toEqual([1])
    expect(core.reads.get(1)).toBeLessThanOrEqual((reads ?? 0) + 1)
    expect(events).toEqual([])
  })

  it('goes straight to the media address when the carried stream cannot be opened', async () => {
    const direct = vi.fn(async () => new Response('FLVdirect'))
    const { loader, got, events } = rig({}, () => 'the media stream failed: Connection refused', direct)
    loader.open({ url: 'https://cdn/live.flv' }, { from: 0, to: -1 })
    await settle()
    expect(direct).toHaveBeenCalledWith('https://cdn/live.flv', { headers: { referer: 'https://site/' } })
    expect(got.map((g) => g.text).join('')).toBe('FLVdirect')
    expect(events).toEqual(['complete 0-8'])
  })
})
