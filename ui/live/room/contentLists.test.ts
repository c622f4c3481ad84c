import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from '@/base/testing/elementPlus'
import { reloadLocaleForTest } from '@/base/i18n'
import { installRoomDisk, type RoomDisk } from '../testing/roomDisk'
import { audioStore } from '../projectUtils'
import GeneratedContentList from './GeneratedContentList.vue'
import PriorityContentList from './PriorityContentList.vue'
import { filterRows, markRows, orderRows, pageOf, pickDate, rowsFromIndex, type ContentRow } from './contentRows'
import type { PreviewPlayer } from './previewPlayer'

const row = (text: string, extra: Partial<ContentRow> = {}): ContentRow => ({
  type: 'c',
  text,
  path: `/p/${text}.mp3`,
  played: false,
  queueIndex: null,
  isPlaying: false,
  ...extra,
})

describe('content rows', () => {
  it.each([
    ['the first queued item is of a listed day', ['2026-12-30', '2026-12-29'], '/r/p/2026-12-29/3.mp3', '2026-12-29'],
    ['the queued day is not listed: today', ['2026-12-30', '2026-12-28'], '/r/p/2026-12-29/3.mp3', '2026-12-30'],
    ['nothing queued, today not listed: the newest', ['2026-12-28', '2026-12-27'], null, '2026-12-28'],
    ['no day at all', [], '/r/p/2026-12-29/3.mp3', null],
    ['a Windows path', ['2026-12-29'], 'C:\\r\\p\\2026-12-29\\3.mp3', '2026-12-29'],
  ])('picks the day to show: %s', (_n, dates, queued, want) => {
    const queue = queued ? [{ type: 'c', path: queued, text: 'x' }] : []
    expect(pickDate(dates, queue, '2026-12-30')).toBe(want)
  })

  it('lists one row per text in file order, marking played ones', () => {
    const index = new Map<string, unknown>([
      ['0.mp3', { text: 'a', type: '开场白' }],
      ['1.mp3', { text: 'b', type: '卖点' }],
      ['2.mp3', { text: 'a', type: '开场白' }],
      ['3.mp3', 'not an entry'],
    ])
    const rows = rowsFromIndex(index, (n) => `/d/${n}`, new Set(['b']))
    expect(rows.map((r) => [r.text, r.type, r.path, r.played])).toEqual([
      ['a', '开场白', '/d/0.mp3', false],
      ['b', '卖点', '/d/1.mp3', true],
      ['', '', '/d/3.mp3', false],
    ])
  })

  it('orders playing, then queued by position (played or not), then unplayed, then played; ties by category', () => {
    const rows = [row('played', { played: true, type: 'a' }), row('free2', { type: 'b' }), row('free1', { type: 'a' }), row('q1'), row('again', { played: true }), row('now')]
    markRows(rows, [{ type: 'c', path: '', text: 'again' }, { type: 'c', path: '', text: 'q1' }], new Set(['played', 'again']), 'now')
    expect(orderRows(rows, 'zh-CN').map((r) => r.text)).toEqual(['now', 'again', 'q1', 'free1', 'free2', 'played'])
  })

  it('searches text and category without regard to case; pages of 50', () => {
    const rows = [row('Hello', { type: 'x' }), row('other', { type: 'HELLO' }), row('none')]
    expect(filterRows(rows, 'hello').map((r) => r.text)).toEqual(['Hello', 'other'])
    const many = Array.from({ length: 120 }, (_, i) => i)
    expect([1, 2, 3].map((p) => pageOf(many, p).length)).toEqual([50, 50, 20])
  })
})

const ROOT = '/audio'
const DAY = (d: string) => `/audio/保温杯/${d}/`

function fakePlayer() {
  const played: string[] = []
  let end: (() => void) | null = null
  const p: PreviewPlayer & { played: string[]; finish(): void } = {
    played,
    async play(path, onEnd) {
      played.push(path)
      end = onEnd
    },
    stop() {
      end = null
    },
    finish() {
      end?.()
    },
  }
  return p
}

function indexOf(n: number, start = 0) {
  const o: Record<string, { text: string; type: string }> = {}
  for (let i = start; i < start + n; i++) o[`${i}.mp3`] = { text: `line ${i}`, type: i % 2 ? '卖点' : '开场白' }
  return JSON.stringify(o, null, 2)
}

describe('generated-content list', () => {
  let disk: RoomDisk
  let wrapper: VueWrapper<any> | undefined
  beforeEach(() => {
    localStorage.clear()
    reloadLocaleForTest()
    disk = installRoomDisk()
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    disk.restore()
    document.body.innerHTML = ''
  })

  function open(props: Record<string, unknown> = {}) {
    wrapper = mount(GeneratedContentList, {
      props: {
        modelValue: true,
        projectName: '保温杯',
        audioSavePath: ROOT,
        playedContentSet: new Set<string>(),
        currentPlayingText: '',
        audioQueue: [],
        player: fakePlayer(),
        now: () => new Date(2026, 11, 30, 12),
        ...props,
      },
      global: { plugins: [ElementPlus], stubs: { transition: false } },
      attachTo: document.body,
    })
    return wrapper
  }
  const settle = async () => {
    for (let i = 0; i < 5; i++) await flushPromises()
  }
  const confirm = async () => {
    await settle()
    ;(document.body.querySelector('.el-message-box .el-button--primary') as HTMLElement).click()
    await settle()
    await new Promise((r) => setTimeout(r, 50))
    await settle()
  }
  const messages = () => [...document.body.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())

  it("shows yesterday's day while the queue plays from it, with a pager only above 50 rows", async () => {
    disk.put(DAY('2026-12-30') + 'audio_mapping.json', indexOf(50))
    disk.put(DAY('2026-12-30') + '0.mp3', 'x')
    disk.put(DAY('2026-12-29') + 'audio_mapping.json', indexOf(120))
    disk.put(DAY('2026-12-29') + '0.mp3', 'x')
    const w = open({ audioQueue: [{ type: 'c', path: DAY('2026-12-29') + '7.mp3', text: 'line 7' }] })
    await settle()
    expect(w.vm.date).toBe('2026-12-29')
    expect(w.vm.dates).toEqual(['2026-12-30', '2026-12-29'])
    expect(w.vm.shown[0].text).toBe('line 7')
    expect(document.body.querySelector('.content-list__pager')).not.toBeNull()
    await w.setProps({ audioQueue: [] })
    await w.setProps({ audioQueue: [{ type: 'c', path: DAY('2026-12-30') + '1.mp3', text: 'line 1' }], modelValue: false })
    await w.setProps({ modelValue: true })
    await settle()
    expect(w.vm.date).toBe('2026-12-30')
    expect(document.body.querySelector('.content-list__pager')).toBeNull()
  })

  it('deletes the selected rows through the one index queue: a missing file is named, a racing entry is kept', async () => {
    const folder = DAY('2026-12-30')
    disk.put(folder + 'audio_mapping.json', indexOf(4))
    for (const n of [0, 1, 3]) disk.put(`${folder}${n}.mp3`, 'x')
    const w = open()
    await settle()
    const table = w.findComponent({ name: 'ElTable' })
    for (const r of w.vm.shown.filter((r: ContentRow) => ['line 0', 'line 1', 'line 2'].includes(r.text))) table.vm.toggleRowSelection(r, true)
    await settle()
    ;(document.body.querySelector('.content-list__batch') as HTMLElement).click()
    // a refill writes the same index while the host reads the question
    const refill = audioStore.saveAudioMapping('9.mp3', 'line 9', '卖点', folder)
    await confirm()
    expect((await refill).ok).toBe(true)
    expect(Object.keys(disk.json(folder + 'audio_mapping.json'))).toEqual(['3.mp3', '9.mp3'])
    expect(disk.files.has(folder + '0.mp3') || disk.files.has(folder + '1.mp3')).toBe(false)
    expect(messages()).toContain('部分文件删除失败: line 2')
    expect(w.emitted('deleted')).toEqual([[[folder + '0.mp3', folder + '1.mp3']]])
    expect(w.vm.rows.map((r: ContentRow) => r.text)).toEqual(['line 3', 'line 9'])
  })

  it("previews with a mark of its own, leaves the engine's playing text alone and warns during a live", async () => {
    disk.put(DAY('2026-12-30') + 'audio_mapping.json', indexOf(2))
    const player = fakePlayer()
    const w = open({ player, liveRunning: true, currentPlayingText: 'line 0' })
    await settle()
    const buttons = [...document.body.querySelectorAll('.content-list__play')] as HTMLElement[]
    buttons[1].click()
    await settle()
    expect(player.played).toEqual([DAY('2026-12-30') + '1.mp3'])
    expect(w.emitted('update:currentPlayingText')).toBeUndefined()
    expect(document.body.querySelectorAll('.preview-row').length).toBe(1)
    expect(document.body.querySelectorAll('.playing-row').length).toBe(1)
    expect(messages()).toContain('直播进行中：试听的声音也会在直播间播出')
    player.finish()
    await settle()
    expect(document.body.querySelectorAll('.preview-row').length).toBe(0)
  })

  it('reports an index it cannot read', async () => {
    disk.put(DAY('2026-12-30') + 'audio_mapping.json', '{not json')
    open()
    await settle()
    expect(messages()).toContain('加载内容列表失败')
  })
})

describe('reply list', () => {
  let wrapper: VueWrapper<any> | undefined
  beforeEach(() => reloadLocaleForTest())
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
  })
  const q = (t: string) => ({ type: 'barrage', path: `/r/priority_${t}.mp3`, text: t })

  it('removes the first reply of that text from the queue only, and sends the interval choices', async () => {
    wrapper = mount(PriorityContentList, {
      props: { modelValue: true, currentPlayingText: '', priorityAudioQueue: [q('a'), q('b'), q('a')], intervalMode: 'auto', manualInterval: 6, player: fakePlayer() },
      global: { plugins: [ElementPlus], stubs: { transition: false } },
      attachTo: document.body,
    })
    await flushPromises()
    ;(document.body.querySelectorAll('.priority-list__delete')[2] as HTMLElement).click()
    await flushPromises()
    ;(document.body.querySelector('.el-message-box .el-button--primary') as HTMLElement).click()
    await new Promise((r) => setTimeout(r, 50))
    await flushPromises()
    expect(wrapper.emitted('update:priorityAudioQueue')).toEqual([[[q('b'), q('a')]]])
    expect(document.body.querySelector('.priority-list__count')!.textContent).toContain('互动消息数: 3')
    ;(document.body.querySelectorAll('.priority-list__mode label')[1] as HTMLElement).click()
    await flushPromises()
    expect(wrapper.emitted('update:intervalMode')).toEqual([['manual']])
    expect(wrapper.emitted('update:manualInterval')).toEqual([[6]])
  })
})
