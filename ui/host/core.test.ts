import { afterEach, describe, expect, it } from 'vitest'
import { emit, emitTo, invoke, listen, setTransport } from './core'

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
