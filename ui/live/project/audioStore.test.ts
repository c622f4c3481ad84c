// The audio store against the core's real file commands (through the page's wrappers and the
// `tolvany-call` test tool) in a temporary folder.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { files } from '@/host'
import { storePorts } from '../projectUtils'
import { createAudioStore, safeProjectName, serializeIndex, parseIndex } from './audioStore'
import { haveCore, installCoreFiles, type CoreFiles } from '../testing/coreFiles'

let tmp: string
let core: CoreFiles
let reports: string[]

function makeStore(now = new Date(2026, 2, 5, 10, 0, 0)) {
  return createAudioStore({ ...storePorts, now: () => now, report: (m) => reports.push(m) })
}

const read = (p: string) => readFileSync(p, 'utf8')
const touch = (p: string, content = 'mp3') => {
  mkdirSync(join(p, '..'), { recursive: true })
  writeFileSync(p, content)
}

beforeAll(() => {
  if (!haveCore) throw new Error('build the program first: the audio store is tested against the core (tolvany-call)')
})

beforeEach(() => {
  tmp = mkdtempSync(join(tmpdir(), 'tolvany-store-'))
  core = installCoreFiles(join(tmp, 'program'))
  reports = []
})

afterEach(() => {
  core.restore()
  rmSync(tmp, { recursive: true, force: true })
})

afterAll(() => vi.restoreAllMocks())

describe('folder names and paths', () => {
  it.each([
    ['a/b: word', 'a_b__word'],
    ['x\\y*z?"<>|', 'x_y_z_____'],
    ['tab\there\nnew', 'tab_here_new'],
    ['全角　空格', '全角_空格'],
    ['.', '_'],
    ['..', '__'],
    ['...', '___'],
    ['a.b', 'a.b'],
    ['.hidden', '.hidden'],
    ['../..', '.._..'],
  ])('%j names the folder %j', (name, safe) => {
    expect(safeProjectName(name)).toBe(safe)
  })

  it('builds the project and day folders from the root as stored', async () => {
    const store = makeStore(new Date(2026, 0, 7))
    expect(await store.getDelPath('', '/r')).toBe('/r')
    expect(await store.getProjectAudioPath('', '/r')).toBe('/r')
    expect(await store.getDelPath('A/B', '/r')).toBe('/r/A_B/')
    expect(await store.getProjectAudioPath('A/B', '/r')).toBe('/r/A_B/2026-01-07/')
    // a root stored with a trailing separator doubles it, which the file commands accept
    expect(await store.getProjectAudioPath('p', '/r/')).toBe('/r//p/2026-01-07/')
  })

  it('chooses the root: an absolute savePath, else the program folder and "LiveResource"', async () => {
    const store = makeStore()
    expect(await store.audioRootFor('/media/audio/')).toBe('/media/audio/')
    for (const p of ['', undefined, 'relative/dir', 'C:\\audio\\']) {
      expect(await store.audioRootFor(p)).toBe(join(tmp, 'program', 'LiveResource'))
    }
  })

  it.each(['.', '..'])('deleting the project %j removes only its own folder', async (name) => {
    const store = makeStore()
    const root = join(tmp, 'root', 'audio')
    touch(join(root, 'other', '0.mp3'))
    touch(join(tmp, 'root', 'keep.txt'))
    const dir = await store.getProjectAudioPath(name, root)
    touch(join(dir, '0.mp3'))
    await files.deleteDirectory(await store.getDelPath(name, root))
    expect(existsSync(join(dir, '0.mp3'))).toBe(false)
    expect(existsSync(join(root, 'other', '0.mp3'))).toBe(true)
    expect(existsSync(join(tmp, 'root', 'keep.txt'))).toBe(true)
  })
})

describe('index file', () => {
  it('writes two-space JSON with "text" before "type", in first-insertion order', async () => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('p', join(tmp, 'a'))
    for (const [n, text] of [['10.mp3', '十'], ['2.mp3', '二'], ['__proto__', 'x']]) {
      expect(await store.saveAudioMapping(n, text, '开场白', day)).toEqual({ ok: true })
    }
    // replacing keeps the member in its place
    await store.saveAudioMapping('10.mp3', '十号', '产品', day)
    expect(read(day + 'audio_mapping.json')).toBe(
      '{\n' +
        '  "10.mp3": {\n    "text": "十号",\n    "type": "产品"\n  },\n' +
        '  "2.mp3": {\n    "text": "二",\n    "type": "开场白"\n  },\n' +
        '  "__proto__": {\n    "text": "x",\n    "type": "开场白"\n  }\n' +
        '}',
    )
    expect(read(day + 'audio_mapping.json')).toBe(JSON.stringify(JSON.parse(read(day + 'audio_mapping.json')), null, 2))
  })

  it('keeps members it does not know as they are', () => {
    const text = '{\n  "a.mp3": {\n    "text": "t",\n    "type": "c",\n    "extra": [\n      1\n    ]\n  },\n  "b": 5\n}'
    expect(serializeIndex(parseIndex(text)!)).toBe(text)
    expect(serializeIndex(new Map())).toBe('{}')
  })

  it('never loses a change when refill-style and batch-delete-style writes race on one index', async () => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('race', join(tmp, 'a'))
    for (const n of ['a', 'b', 'c', 'd']) await store.saveAudioMapping(`${n}.mp3`, n, 'old', day)
    // the engine: one entry after another; the content list: deletes at any moment; others unawaited
    const refill = (async () => {
      for (let i = 0; i < 12; i++) await store.saveAudioMapping(`${i}.mp3`, `t${i}`, '产品', day)
    })()
    const deletes = (async () => {
      await new Promise((r) => setTimeout(r, 20))
      await store.removeAudioMappings(day, ['b.mp3', 'c.mp3'])
    })()
    const burst = Promise.all(Array.from({ length: 8 }, (_, i) => store.saveAudioMapping(`x${i}.mp3`, `x${i}`, 'x', day)))
    await Promise.all([refill, deletes, burst])
    const names = Object.keys(JSON.parse(read(day + 'audio_mapping.json')))
    expect(names.sort()).toEqual(
      ['a.mp3', 'd.mp3', ...Array.from({ length: 12 }, (_, i) => `${i}.mp3`), ...Array.from({ length: 8 }, (_, i) => `x${i}.mp3`)].sort(),
    )
    expect(reports).toEqual([])
  })

  it.each([
    ['a read that fails', (day: string) => {
      core.before.read_file = (a) => {
        if (a.path === day + 'audio_mapping.json') throw 'Permission denied (os error 13)'
      }
    }],
    ['an index that is not JSON', (day: string) => writeFileSync(day + 'audio_mapping.json', '{"0.mp3": {"text": "a", "ty')],
    ['an index that is not UTF-8', (day: string) => writeFileSync(day + 'audio_mapping.json', Buffer.from([0x7b, 0xff, 0x7d]))],
  ])('%s leaves an existing index untouched and is reported', async (_what, spoil) => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('p', join(tmp, 'a'))
    await store.saveAudioMapping('0.mp3', 'zero', 'c', day)
    await store.saveAudioMapping('1.mp3', 'one', 'c', day)
    spoil(day)
    const before = readFileSync(day + 'audio_mapping.json')
    const r = await store.saveAudioMapping('2.mp3', 'two', 'c', day)
    expect(r.ok).toBe(false)
    expect(readFileSync(day + 'audio_mapping.json')).toEqual(before)
    expect(reports).toHaveLength(1)
    expect(reports[0]).toContain('audio_mapping.json')
  })

  it('a missing index starts empty; a failed write reports and rejects nothing', async () => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('p', join(tmp, 'a'))
    expect(await store.saveAudioMapping('0.mp3', 'zero', 'c', day)).toEqual({ ok: true })
    core.before.write_file = () => {
      throw 'No space left on device (os error 28)'
    }
    const r = await store.saveAudioMapping('1.mp3', 'one', 'c', day)
    expect(r).toEqual({ ok: false, error: 'No space left on device (os error 28)' })
    expect(Object.keys(JSON.parse(read(day + 'audio_mapping.json')))).toEqual(['0.mp3'])
  })

  it('an index path that cannot be formed is reported, not thrown', async () => {
    const store = createAudioStore({ ...storePorts, inFolder: async () => Promise.reject('the core is gone'), report: (m) => reports.push(m) })
    expect(await store.saveAudioMapping('0.mp3', 'zero', 'c', join(tmp, 'a') + '/')).toEqual({ ok: false, error: 'the core is gone' })
    expect(await store.removeAudioMappings(join(tmp, 'a') + '/', ['0.mp3'])).toEqual({ ok: false, error: 'the core is gone' })
    expect(reports).toEqual(['the core is gone', 'the core is gone'])
  })
})

describe('existing audio files', () => {
  it('lists names as text, each text once, with the file name for files without an entry', async () => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('p', join(tmp, 'a'))
    for (const n of ['2.mp3', '10.mp3', '0.mp3', '1.mp3', 'priority_1700000000000_0.mp3', 'x.wav']) touch(day + n)
    mkdirSync(day + 'dir.mp3')
    await store.saveAudioMapping('0.mp3', '欢迎', '开场白', day)
    await store.saveAudioMapping('1.mp3', '同一句', '产品', day)
    await store.saveAudioMapping('10.mp3', '同一句', '产品', day)
    await store.saveAudioMapping('2.mp3', '第二', '产品', day)
    const r = await store.checkExistingAudioFiles(day)
    expect(r).toEqual({
      success: true,
      count: 4,
      audioQueue: [
        { type: '开场白', path: day + '0.mp3', text: '欢迎' },
        { type: '产品', path: day + '1.mp3', text: '同一句' },
        { type: '产品', path: day + '2.mp3', text: '第二' },
        { type: 'priority_1700000000000_0', path: day + 'priority_1700000000000_0.mp3', text: 'priority_1700000000000_0' },
      ],
    })
    const without = await store.checkExistingAudioFiles(day, new Set(['欢迎', '第二']))
    expect(without.audioQueue.map((i) => i.text)).toEqual(['同一句', 'priority_1700000000000_0'])
  })

  it('orders 0, 1, 10, 2 and falls back to names when the index cannot be parsed', async () => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('p', join(tmp, 'a'))
    for (const n of ['2.mp3', '10.mp3', '0.mp3', '1.mp3']) touch(day + n)
    writeFileSync(day + 'audio_mapping.json', 'not json')
    const r = await store.checkExistingAudioFiles(day)
    expect(r.audioQueue.map((i) => [i.text, i.type])).toEqual([['0', '0'], ['1', '1'], ['10', '10'], ['2', '2']])
  })

  it.each([
    ['a missing folder', (d: string) => d + 'missing/'],
    ['a folder without mp3 files', (d: string) => (mkdirSync(d + 'empty/', { recursive: true }), d + 'empty/')],
  ])('%s is an empty result', async (_what, folder) => {
    const store = makeStore()
    const day = await store.getProjectAudioPath('p', join(tmp, 'a'))
    mkdirSync(day, { recursive: true })
    expect(await store.checkExistingAudioFiles(folder(day))).toEqual({ success: false, audioQueue: [], count: 0 })
  })
})

describe('script numbers', () => {
  it('continue above every numbered file of the project, also after the highest-but-one was deleted', async () => {
    const root = join(tmp, 'a')
    const yesterday = makeStore(new Date(2026, 2, 4))
    const today = makeStore(new Date(2026, 2, 5))
    const d1 = await yesterday.getProjectAudioPath('p', root)
    const d2 = await today.getProjectAudioPath('p', root)
    for (let i = 0; i < 5; i++) {
      const d = i < 3 ? d1 : d2
      touch(d + `${i}.mp3`)
      await yesterday.saveAudioMapping(`${i}.mp3`, `t${i}`, 'c', d)
    }
    touch(d2 + 'priority_1700000000000_1.mp3')
    expect(await today.nextScriptNumber('p', root)).toBe(5)
    // the content list deletes 3.mp3 with its entry: four entries remain, 4.mp3 still exists
    await today.removeAudioMappings(d2, ['3.mp3'])
    rmSync(d2 + '3.mp3')
    expect(await today.nextScriptNumber('p', root)).toBe(5)
    expect(await today.nextScriptNumber('new project', root)).toBe(0)
  })
})
