import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from '@/base/testing/elementPlus'
import { reloadLocaleForTest } from '@/base/i18n'
import AudioDeduplicationDialog from './AudioDeduplicationDialog.vue'
import { drawParams, runDedup, type AudioModificationParams, type DedupPorts } from './dedupRun'

const queue = (n: number) => Array.from({ length: n }, (_, i) => ({ type: `c${i % 2}`, path: `/a/${i}.mp3`, text: `line ${i}` }))

function fakePorts(refuse: Set<string> = new Set(), draws = [0.1, 0.9, 0.5, 0.0, 0.99, 0.3]) {
  const calls: { input: string; output: string; params: AudioModificationParams }[] = []
  let k = 0
  const ports: DedupPorts = {
    random: () => draws[k++ % draws.length],
    async modifyAudio(input, output, params) {
      calls.push({ input, output, params })
      if (refuse.has(input)) throw '读取文件失败: No such file or directory'
    },
  }
  return { ports, calls }
}

describe('de-duplication run', () => {
  it('passes each file in place with one parameter set, advancing 25/50/75/100 over four files', async () => {
    const { ports, calls } = fakePorts()
    const seen: number[] = []
    const r = await runDedup(queue(4), ports, (p) => seen.push(p.percent))
    expect(seen).toEqual([25, 50, 75, 100])
    expect(calls.map((c) => [c.input, c.output])).toEqual(queue(4).map((q) => [q.path, q.path]))
    expect(new Set(calls.map((c) => JSON.stringify(c.params))).size).toBe(1)
    expect(r.items).toEqual(queue(4))
    expect(r.failed).toEqual([])
  })

  it('leaves a refused file as it was, keeps its item, does not advance for it and reports it', async () => {
    const { ports } = fakePorts(new Set(['/a/1.mp3']))
    const seen: number[] = []
    const r = await runDedup(queue(4), ports, (p) => seen.push(p.percent))
    expect(seen).toEqual([25, 75, 100])
    expect(r.items.map((i) => i.path)).toEqual(queue(4).map((q) => q.path))
    expect(r.failed).toEqual([{ path: '/a/1.mp3', reason: '读取文件失败: No such file or directory' }])
  })

  it.each([
    ['low ends', 0, { speed: 0.9, pitch: -2, volume: 0.9, tempo: 0.95, reverb: 0, echo: 0 }],
    ['middle', 0.5, { speed: 1, pitch: 0, volume: 1, tempo: 1, reverb: 0.05, echo: 0.05 }],
  ])('draws its parameters within their ranges (%s)', (_n, r, want) => {
    const p = drawParams(() => r)
    for (const [k, v] of Object.entries(want)) expect(p[k as keyof AudioModificationParams]).toBeCloseTo(v, 10)
  })

  it('draws another set on another run', () => {
    let x = 0
    const rnd = () => ((x = (x * 9301 + 49297) % 233280) / 233280)
    expect(drawParams(rnd)).not.toEqual(drawParams(rnd))
  })
})

describe('existing-audio dialog', () => {
  let wrapper: VueWrapper<any> | undefined
  beforeEach(() => {
    localStorage.clear()
    reloadLocaleForTest()
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
  })

  function open(ports: DedupPorts, n = 4) {
    wrapper = mount(AudioDeduplicationDialog, {
      props: { modelValue: true, audioCount: n, projectName: '保温杯', audioQueue: queue(n), ports },
      global: { plugins: [ElementPlus], stubs: { transition: false } },
      attachTo: document.body,
    })
    return wrapper
  }
  const click = async (sel: string) => {
    ;(document.body.querySelector(sel) as HTMLElement).click()
    await flushPromises()
  }

  it('shows the count and project, and "continue" emits its choice and closes', async () => {
    const { ports, calls } = fakePorts()
    const w = open(ports)
    await flushPromises()
    expect(document.body.querySelector('.audio-dedup__count')!.textContent).toBe('音频文件数量：4 个')
    expect(document.body.querySelector('.audio-dedup__project')!.textContent).toBe('项目名称：保温杯')
    await click('.audio-dedup__option--continue')
    expect(w.emitted('choice')).toEqual([['continue']])
    expect(w.emitted('update:modelValue')).toEqual([[false]])
    expect(calls).toEqual([])
  })

  it('closing with its close button sends no choice and starts nothing', async () => {
    const { ports, calls } = fakePorts()
    const w = open(ports)
    await flushPromises()
    await click('.audio-dedup .el-dialog__headerbtn')
    expect(w.emitted('choice')).toBeUndefined()
    expect(w.emitted('deduplication-complete')).toBeUndefined()
    expect(calls).toEqual([])
  })

  it('shows the progress texts while it runs, then emits the items and closes', async () => {
    const texts: string[] = []
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const { ports } = fakePorts()
    const inner = ports.modifyAudio
    ports.modifyAudio = async (...a) => {
      await nextTick()
      texts.push(document.body.querySelector('.audio-dedup__progress-text')?.textContent ?? '')
      if (a[0] === '/a/0.mp3') await gate
      return inner(...a)
    }
    const w = open(ports, 2)
    await flushPromises()
    await click('.audio-dedup__option--dedup')
    expect(document.body.querySelector('.audio-dedup__progress-text')!.textContent).toBe('正在对音频文件进行去重处理...')
    release()
    await flushPromises()
    expect(texts).toEqual(['正在对音频文件进行去重处理...', '正在处理第 1/2 个文件...'])
    expect(w.emitted('deduplication-complete')).toEqual([[queue(2)]])
    expect(w.emitted('update:modelValue')).toEqual([[false]])
  })
})
