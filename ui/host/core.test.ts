import { afterEach, describe, expect, it } from 'vitest'
import { channel, emit, emitTo, invoke, listen, setTransport } from './core'

type Message = Record<string, unknown>
let sent: Message[] = []

function answerWith(answer: (m: Message) => Promise<{ ok: boolean; v: unknown }>): void {
  sent = []
  setTransport(async (m) => {
    const copy = JSON.parse(JSON.stringify(m)) as Message
    sent.push(copy)
    return answer(copy)
  })
}

afterEach(() => setTransport(null))

describe('invoke', () => {
  it('sends one message with the arguments as top-level keys and resolves with the value', async () => {
    answerWith(async () => ({ ok: true, v: [1, 2] }))
    await expect(invoke('read_audio_file', { path: '/a.mp3', skipped: undefined })).resolves.toEqual([1, 2])
    expect(sent).toHaveLength(1)
    const { cmd, callback, error, ...args } = sent[0]
    expect(cmd).toBe('read_audio_file')
    expect(typeof callback).toBe('number')
    expect(typeof error).toBe('number')
    // An undefined argument is absent, so an optional parameter reaches the core as none.
    expect(args).toEqual({ path: '/a.mp3' })
  })

  it.each([
    ['an error answer', async () => ({ ok: false, v: 'command x not found' }), 'command x not found'],
    ['a failed transport', async () => Promise.reject(new Error('window is gone')), 'window is gone'],
    ['a transport rejecting with text', async () => Promise.reject('no reply'), 'no reply'],
  ] as const)('rejects with the text itself after %s', async (_name, answer, text) => {
    answerWith(answer as () => Promise<{ ok: boolean; v: unknown }>)
    const rejection = await invoke('x').then(
      () => 'resolved',
      (e: unknown) => e,
    )
    expect(rejection).toBe(text)
    expect(typeof rejection).toBe('string')
  })
})

describe('events', () => {
  it('delivers events with their source and tells the core when the last listener of a name goes', async () => {
    answerWith(async () => ({ ok: true, v: null }))
    const heard: string[] = []
    const un1 = await listen<{ n: number }>('tick', (e) => heard.push(`1:${e.source}:${e.payload.n}`))
    const un2 = await listen<{ n: number }>('tick', (e) => heard.push(`2:${e.source}:${e.payload.n}`))
    window.__tolvany!.event('tick', { n: 1 }, 'splashscreen', 7)
    window.__tolvany!.event('other', { n: 9 }, 'main', 8)
    expect(heard).toEqual(['1:splashscreen:1', '2:splashscreen:1'])

    un1()
    expect(sent.filter((m) => m.cmd === 'host:event.unlisten')).toEqual([])
    un2()
    await Promise.resolve()
    expect(sent.filter((m) => m.cmd === 'host:event.unlisten').map((m) => m.event)).toEqual(['tick'])
    window.__tolvany!.event('tick', { n: 2 }, 'main', 9)
    expect(heard).toHaveLength(2)
  })

  it('emits globally or to one window, with a null payload when none is given', async () => {
    answerWith(async () => ({ ok: true, v: null }))
    await emit('frontend-ready')
    await emitTo('previewWeb', 'handlepay', { a: 1 })
    expect(sent.map(({ callback: _c, error: _e, ...m }) => m)).toEqual([
      { cmd: 'host:event.emit', event: 'frontend-ready', payload: null },
      { cmd: 'host:event.emit', event: 'handlepay', payload: { a: 1 }, target: 'previewWeb' },
    ])
  })
})

describe('the scheme transport', () => {
  const realFetch = globalThis.fetch
  afterEach(() => {
    globalThis.fetch = realFetch
    delete (window as { __TOLVANY_KEY__?: string }).__TOLVANY_KEY__
  })

  type Seen = { url: string; headers: Record<string, string>; body: Uint8Array }
  function serve(reply: () => Response): Seen[] {
    const seen: Seen[] = []
    globalThis.fetch = (async (url: string, init: RequestInit) => {
      seen.push({ url, headers: init.headers as Record<string, string>, body: init.body as Uint8Array })
      return reply()
    }) as typeof fetch
    Object.defineProperty(window, '__TOLVANY_KEY__', { value: 'k3y', configurable: true })
    return seen
  }

  it('posts the envelope with the key, byte-list arguments as octets after it', async () => {
    const seen = serve(() => new Response('null', { headers: { 'content-type': 'application/json' } }))
    await invoke('write_file_bytes', { path: '/p', content: new Uint8Array([0, 255, 7]) })
    await invoke('host:window.label')
    // The test page is on no page of the program: it calls the page scheme as an outside page does.
    expect(location.protocol).not.toBe('app:')
    expect(seen.map((s) => s.url)).toEqual(['app://localhost/__tolvany/call', 'app://localhost/__tolvany/call'])
    const [bytes, plain] = seen
    expect(bytes.headers['X-Tolvany-Key']).toBe('k3y')
    expect(bytes.headers['Content-Type']).toBe('application/x-tolvany-call')
    expect(plain.headers['Content-Type']).toBe('application/x-tolvany-call')
    expect(bytes.headers['X-Tolvany-Octets']).toBe('content:3')
    const jsonLength = Number(bytes.headers['X-Tolvany-Json'])
    const envelope = JSON.parse(new TextDecoder().decode(bytes.body.subarray(0, jsonLength)))
    expect(envelope).toMatchObject({ cmd: 'write_file_bytes', path: '/p', content: [] })
    expect([...bytes.body.subarray(jsonLength)]).toEqual([0, 255, 7])
    expect(plain.headers['X-Tolvany-Octets']).toBeUndefined()
    expect(JSON.parse(new TextDecoder().decode(plain.body)).cmd).toBe('host:window.label')
  })

  it.each([
    ['a JSON value', 'application/json', '{"a":[1]}', { a: [1] }],
    ['a byte list', 'application/octet-stream', new Uint8Array([1, 2, 250]), new Uint8Array([1, 2, 250])],
  ] as const)('resolves with %s', async (_name, type, body, value) => {
    serve(() => new Response(body, { headers: { 'content-type': type } }))
    await expect(invoke('x')).resolves.toEqual(value)
  })

  it('rejects with the error text of a text/plain answer', async () => {
    serve(() => new Response('read_file is not allowed on this page (http://x)', { headers: { 'content-type': 'text/plain; charset=utf-8' } }))
    await expect(invoke('read_file')).rejects.toBe('read_file is not allowed on this page (http://x)')
  })
})

describe('channels', () => {
  it('hands each message to its own channel, in order, until closed', () => {
    const a: unknown[] = []
    const b: unknown[] = []
    const ca = channel((m) => a.push(m))
    const cb = channel((m) => b.push(m))
    expect(ca.id).not.toBe(cb.id)
    window.__tolvany!.channel(ca.id, 'one')
    window.__tolvany!.channel(cb.id, new Uint8Array([9]))
    window.__tolvany!.channel(ca.id, 'two')
    ca.close()
    window.__tolvany!.channel(ca.id, 'three')
    expect(a).toEqual(['one', 'two'])
    expect(b).toEqual([new Uint8Array([9])])
  })
})
