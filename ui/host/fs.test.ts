import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from './core'
import * as fs from './fs'
import * as path from './path'
import * as dialog from './dialog'

type Sent = Record<string, unknown>

// A transport that records each message and answers it from a table of replies by command.
let sent: Sent[] = []
let raw: Sent[] = []
let answers: Record<string, { ok: boolean; value: unknown }> = {}

beforeEach(() => {
  sent = []
  raw = []
  answers = {}
  setTransport(async (m) => {
    raw.push(m)
    // The bridge posts JSON text; check that the message survives it.
    const msg = JSON.parse(JSON.stringify(m)) as Sent
    sent.push(msg)
    const a = answers[msg.cmd as string] ?? { ok: true, value: null }
    return { ok: a.ok, v: a.value }
  })
})

afterEach(() => setTransport(null))

function args(m: Sent): Sent {
  const { cmd: _c, callback: _cb, error: _e, ...rest } = m
  return rest
}

describe('fs', () => {
  it.each([
    ['readTextFile', () => fs.readTextFile('/a/b.json'), 'host:fs.read_text_file', { path: '/a/b.json' }],
    ['writeTextFile', () => fs.writeTextFile('/a/b.json', '{}'), 'host:fs.write_text_file', { path: '/a/b.json', contents: '{}' }],
    ['mkdir', () => fs.mkdir('/a/b'), 'host:fs.mkdir', { path: '/a/b', recursive: false }],
    ['mkdir recursive', () => fs.mkdir('/a/b', { recursive: true }), 'host:fs.mkdir', { path: '/a/b', recursive: true }],
    ['remove', () => fs.remove('/a/x.mp3'), 'host:fs.remove', { path: '/a/x.mp3' }],
    ['exists', () => fs.exists('/a'), 'host:fs.exists', { path: '/a' }],
  ] as const)('%s sends its service call', async (_name, run, cmd, expected) => {
    await run()
    expect(sent).toHaveLength(1)
    expect(sent[0].cmd).toBe(cmd)
    expect(args(sent[0])).toEqual(expected)
  })

  it('writeFile hands any list of bytes to the core as a Uint8Array', async () => {
    await fs.writeFile('/v.mp3', new Uint8Array([0, 127, 255]))
    await fs.writeFile('/w.mp3', [1, 2])
    for (const [i, path, bytes] of [[0, '/v.mp3', [0, 127, 255]], [1, '/w.mp3', [1, 2]]] as const) {
      expect(raw[i].path).toBe(path)
      expect(raw[i].contents).toBeInstanceOf(Uint8Array)
      expect([...(raw[i].contents as Uint8Array)]).toEqual(bytes)
    }
  })

  it.each([
    ['octets', new Uint8Array([73, 68, 51, 255])],
    ['a JSON array', [73, 68, 51, 255]],
  ])('readFile answers a Uint8Array when the core sends %s', async (_name, value) => {
    answers['host:fs.read_file'] = { ok: true, value }
    const bytes = await fs.readFile('/v.mp3')
    expect(bytes).toBeInstanceOf(Uint8Array)
    expect([...bytes]).toEqual([73, 68, 51, 255])
  })

  it('rejects with the core error text itself', async () => {
    answers['host:fs.read_text_file'] = { ok: false, value: 'No such file or directory (os error 2)' }
    await expect(fs.readTextFile('/missing')).rejects.toBe('No such file or directory (os error 2)')
  })
})

describe('path', () => {
  it('join passes every part to the core', async () => {
    answers['host:path.join'] = { ok: true, value: '/opt/app/LiveResource/p' }
    expect(await path.join('/opt/app', 'LiveResource', 'p')).toBe('/opt/app/LiveResource/p')
    expect(args(sent[0])).toEqual({ parts: ['/opt/app', 'LiveResource', 'p'] })
  })

  it.each([
    ['resourceDir', path.resourceDir, 'host:path.resource_dir'],
    ['appCacheDir', path.appCacheDir, 'host:path.app_cache_dir'],
    ['appDataDir', path.appDataDir, 'host:path.app_data_dir'],
  ] as const)('%s asks the core', async (_n, run, cmd) => {
    answers[cmd] = { ok: true, value: '/some/dir' }
    expect(await run()).toBe('/some/dir')
    expect(sent[0].cmd).toBe(cmd)
  })

  it('sep is asked once, and again after a failure', async () => {
    answers['host:path.sep'] = { ok: false, value: 'not yet' }
    await expect(path.sep()).rejects.toBe('not yet')
    answers['host:path.sep'] = { ok: true, value: '/' }
    expect(await path.sep()).toBe('/')
    expect(await path.sep()).toBe('/')
    expect(sent.filter((m) => m.cmd === 'host:path.sep')).toHaveLength(2)
  })
})

describe('dialog', () => {
  it('open passes its options and answers the chosen path or null', async () => {
    answers['host:dialog.open'] = { ok: true, value: '/music/ref.wav' }
    const filters = [
      { name: '音频', extensions: ['mp3', 'wav'] },
      { name: '全部', extensions: ['*'] },
    ]
    expect(await dialog.open({ title: '选择', filters })).toBe('/music/ref.wav')
    expect(args(sent[0])).toEqual({ title: '选择', filters })

    answers['host:dialog.open'] = { ok: true, value: null }
    expect(await dialog.open()).toBeNull()
  })

  it('save answers the chosen path or null', async () => {
    answers['host:dialog.save'] = { ok: true, value: '/out/a.mp3' }
    expect(await dialog.save({ filters: [{ name: '音频文件', extensions: ['mp3'] }] })).toBe('/out/a.mp3')
    expect(sent[0].cmd).toBe('host:dialog.save')
    answers['host:dialog.save'] = { ok: true, value: null }
    expect(await dialog.save()).toBeNull()
  })
})
