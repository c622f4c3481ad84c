import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from '@/base/testing/elementPlus'
import { installFakeHost } from '@/base/testing/bridge'
import { messages, reloadLocaleForTest, setLocale } from '@/base/i18n'
import { chatReply, installRig, type Rig } from '../testing/fakeServices'
import { AnchorService, CLONE_PRESET_LABELS, shownVoiceLabel } from '../anchors/AnchorService'
import Anchors from './Anchors.vue'
import AnchorEdit from './AnchorEdit.vue'
import ModelLibrary from './ModelLibrary.vue'

let rig: Rig
let wrapper: VueWrapper<any> | undefined

const settle = async () => {
  await flushPromises()
  await new Promise((r) => setTimeout(r, 150))
  await flushPromises()
}
const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const mountIt = async (c: any, props: Record<string, unknown> = {}) => {
  wrapper = mount(c, { props, global: { plugins: [ElementPlus], stubs: { transition: false } }, attachTo: document.body })
  await settle()
  return wrapper
}

const CUSTOM = [{ value: 'speech:me:1', label: '我的声音', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '你好' }]

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  rig = installRig()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('catalogues', () => {
  it('lists 26 languages and 62 read-aloud voices, each language with a female and a male voice', () => {
    const s = new AnchorService()
    const langs = s.getLanguageOptions()
    const voices = s.getVoiceOptions()
    expect(langs).toHaveLength(26)
    expect(langs.slice(0, 3)).toEqual([
      { value: 'zh-CN', label: '中文' },
      { value: 'en-US', label: '英语' },
      { value: 'ja-JP', label: '日语' },
    ])
    expect(langs[25]).toEqual({ value: 'my-MM', label: '缅甸语' })
    expect(voices).toHaveLength(62)
    expect(voices[0]).toEqual({ value: 'zh-CN-XiaoxiaoNeural', label: '晓晓-清晰自然', sex: 'female', language: 'zh-CN', type: '普通话' })
    expect(voices[12]).toMatchObject({ value: 'en-GB-SoniaNeural', language: 'en-US', type: '英式' })
    expect(voices[61]).toMatchObject({ value: 'ms-MY-YasminNeural', type: '标准' })
    for (const l of langs) {
      for (const sex of ['female', 'male']) expect(voices.some((v) => v.language === l.value && v.sex === sex), `${l.value} ${sex}`).toBe(true)
    }
    for (const table of Object.values(messages)) {
      expect(langs.filter((l) => !table['lang.name.' + l.value])).toEqual([])
    }
    // every catalogue voice has a shown name in each table; the zh-CN one is the catalogue label
    const named = [...voices, ...CLONE_PRESET_LABELS.map(([value, label]) => ({ value, label }))]
    for (const [code, table] of Object.entries(messages)) {
      setLocale(code)
      for (const v of named) {
        const shown = shownVoiceLabel(v.value, v.label)
        expect(Object.values(table), `${code} ${v.value}`).toContain(shown)
        if (code === 'zh-CN') expect(shown).toBe(v.label)
      }
    }
    expect(s.getVoiceCloneOptions().map((v) => [v.value, v.label, v.sex, v.text])).toEqual([
      ['FunAudioLLM/CosyVoice2-0.5B:alex', '沉稳男声', 'male', ''],
      ['FunAudioLLM/CosyVoice2-0.5B:claire', '温柔女声', 'female', ''],
    ])
  })
})

describe('anchor dialog', () => {
  const open = (anchor: Record<string, unknown> | null) => mountIt(AnchorEdit, { modelValue: true, anchor })
  const vm = () => wrapper!.vm as any

  it.each([
    [{ sex: 'female', language: 'ja-JP', voice: 'ja-JP-NanamiNeural' }, { sex: 'male' }, 'ja-JP-KeitaNeural'],
    [{ sex: 'female', language: 'zh-CN', voice: 'zh-CN-XiaoxiaoNeural' }, { language: 'fi-FI' }, 'fi-FI-NooraNeural'],
    [{ sex: 'female', language: 'zh-CN', voice: 'zh-CN-XiaoxiaoNeural' }, { sex: 'clone' }, 'FunAudioLLM/CosyVoice2-0.5B:alex'],
  ])('from %j, changing %j selects %s', async (anchor, change, voice) => {
    await open(anchor)
    Object.assign(vm().form, change)
    await settle()
    expect(vm().form.voice).toBe(voice)
    expect(!!document.querySelector('.anchor-edit .anchor-language')).toBe(vm().form.sex !== 'clone')
  })

  it('keeps a stored voice that is not the first of its language', async () => {
    await open({ sex: 'male', language: 'zh-CN', voice: 'zh-CN-YunyangNeural', rate: 'fast' })
    expect(vm().form.voice).toBe('zh-CN-YunyangNeural')
    expect(vm().form.rate).toBe(0)
  })

  it('lists a custom voice once in the clone list after repeated storage events', async () => {
    localStorage.setItem('customVoices', JSON.stringify(CUSTOM))
    await open({ sex: 'clone', voice: 'speech:me:1' })
    for (let i = 0; i < 3; i++) window.dispatchEvent(new StorageEvent('storage', { key: 'customVoices' }))
    await settle()
    expect(vm().choices.map((v: any) => v.value)).toEqual([
      'FunAudioLLM/CosyVoice2-0.5B:alex',
      'FunAudioLLM/CosyVoice2-0.5B:claire',
      'speech:me:1',
    ])
    expect(vm().form.voice).toBe('speech:me:1')
  })

  it.each([
    ['without "【性格特征】"', [chatReply('【角色名称】小美【角色目标】卖货')], 'AI生成主播信息失败，返回内容格式不正确', false],
    ['an empty answer', [chatReply('')], 'AI生成主播信息失败，返回内容格式不正确', false],
    ['a failed call', [{ reject: 'down' }, { reject: 'down' }], 'AI生成主播信息异常', false],
    ['a full persona', [chatReply('【角色名称】 小美 【角色目标】卖货【性格特征】热情')], 'AI生成主播信息成功', true],
  ])('%s shows the answer text', async (_what, answers, shown, changed) => {
    rig.relay.queue(...(answers as any))
    await open({ name: '旧', context: '旧目标', characteristics: '旧特征', sex: 'male', language: 'ja-JP', voice: 'ja-JP-KeitaNeural', project: { name: '杯子', price: '9元' } })
    ;(document.querySelector('.ai-generate') as HTMLElement).click()
    await settle()
    expect(toasts()).toContain(shown)
    const prompt = rig.relay.messages(0)[0].content
    expect(prompt).toContain('项目名称：杯子')
    expect(prompt).toContain('日语')
    expect(prompt).toContain('虚拟男主播')
    expect([vm().form.name, vm().form.context, vm().form.characteristics]).toEqual(
      changed ? ['小美', '卖货', '热情'] : ['旧', '旧目标', '旧特征'],
    )
  })

  it('saves a copy without the project, then closes', async () => {
    const w = await open({ name: 'a', project: { name: 'p' } })
    ;(document.querySelector('.anchor-edit .save-button') as HTMLElement).click()
    await settle()
    const [saved] = w.emitted('save')![0] as any[]
    expect(saved).not.toHaveProperty('project')
    expect(saved).toMatchObject({ name: 'a', sex: 'female', voice: 'zh-CN-XiaoxiaoNeural' })
    expect(w.emitted('update:modelValue')!.at(-1)).toEqual([false])
  })
})

describe('anchor nickname', () => {
  it.each([
    ['zh-CN', '', '请输入主播昵称'],
    ['zh-CN', '   ', '请输入主播昵称'],
    ['en', '\u3000', 'Enter the anchor nickname'],
    ['zh-TW', ' \t ', '請輸入主播暱稱'],
  ])('in %s a nickname %j is refused with the field\'s own text', async (locale, name, text) => {
    setLocale(locale)
    const w = await mountIt(AnchorEdit, { modelValue: true, anchor: { name: 'a' } })
    ;(w.vm as any).form.name = name
    ;(document.querySelector('.anchor-edit .save-button') as HTMLElement).click()
    await settle()
    expect(w.emitted('save')).toBeUndefined()
    expect([...document.querySelectorAll('.anchor-edit .el-form-item__error')].map((e) => e.textContent!.trim())).toEqual([text])
  })

  it('stores the nickname trimmed', async () => {
    const w = await mountIt(AnchorEdit, { modelValue: true, anchor: { name: 'a' } })
    ;(w.vm as any).form.name = '  小鹿 🦌 '
    ;(document.querySelector('.anchor-edit .save-button') as HTMLElement).click()
    await settle()
    expect((w.emitted('save')![0] as any[])[0]).toMatchObject({ name: '小鹿 🦌' })
  })
})

describe('anchors page', () => {
  const entry = (name: string, anchor: Record<string, unknown>) => ({ project: { name }, anchor, audio: { savePath: '' } })
  beforeEach(() => {
    localStorage.setItem('customVoices', JSON.stringify(CUSTOM))
    localStorage.setItem(
      'liveConfig',
      JSON.stringify({
        project: { name: 'B' },
        anchor: { name: 'bee', sex: 'clone', voice: 'speech:me:1' },
        projects: [
          entry('A', { name: 'ann', sex: 'female', language: 'xx-XX', voice: 'nobody-Neural' }),
          entry('B', { name: 'bee', sex: 'clone', voice: 'speech:me:1' }),
          entry('C', { name: 'cat', sex: 'male', language: 'ja-JP', voice: 'ja-JP-KeitaNeural' }),
        ],
      }),
    )
  })
  const cells = (col: number) =>
    [...document.querySelectorAll('.anchor-table .el-table__body tr')].map((tr) => tr.querySelectorAll('td')[col].textContent!.trim())
  const stored = () => JSON.parse(localStorage.getItem('liveConfig')!)

  it('shows the anchors of all projects with labels, or values where none is known', async () => {
    await mountIt(Anchors)
    expect(cells(0)).toEqual(['ann', 'bee', 'cat'])
    expect(cells(1)).toEqual(['女', '云克隆', '男'])
    expect(cells(2)).toEqual(['xx-XX', '中文', '日语'])
    expect(cells(3)).toEqual(['nobody-Neural', '我的声音', '圭太-清晰有力'])
    expect(cells(4)).toEqual(['A', 'B使用中', 'C'])
  })

  it.each([
    ['en', ['nobody-Neural', '我的声音', 'Keita-Clear and strong'], 'Gentle female voice'],
    ['zh-TW', ['nobody-Neural', '我的声音', '圭太-清晰有力'], '溫柔女聲'],
  ])('in %s shows the catalogue voices in the page language and custom voices as named', async (locale, voices, claire) => {
    setLocale(locale)
    await mountIt(Anchors)
    expect(cells(3)).toEqual(voices)
    ;([...document.querySelectorAll('.edit-anchor')][1] as HTMLElement).click()
    await settle()
    const shown = [...document.querySelectorAll('.el-select-dropdown__item')].map((e) => e.textContent!.trim())
    expect(shown).toEqual(expect.arrayContaining([claire, '我的声音']))
  })

  it.each([
    [1, true],
    [2, false],
  ])('editing row %i changes its entry, and the current anchor only for the current project', async (row, current) => {
    await mountIt(Anchors)
    ;([...document.querySelectorAll('.edit-anchor')][row] as HTMLElement).click()
    await settle()
    const edit = wrapper!.findComponent(AnchorEdit).vm as any
    edit.form.name = '新名字'
    await settle()
    ;(document.querySelector('.anchor-edit .save-button') as HTMLElement).click()
    await settle()
    const s = stored()
    expect(s.projects[row].anchor.name).toBe('新名字')
    expect(s.projects[row].anchor).not.toHaveProperty('project')
    expect(s.anchor.name).toBe(current ? '新名字' : 'bee')
    expect(cells(0)[row]).toBe('新名字')
    expect(toasts()).toContain('保存成功')
  })

  it('reloads on "project-updated"', async () => {
    await mountIt(Anchors)
    localStorage.setItem('liveConfig', JSON.stringify({ projects: [entry('Z', { name: 'zed' })] }))
    window.dispatchEvent(new Event('project-updated'))
    await settle()
    expect(cells(0)).toEqual(['zed'])
  })
})

describe('model page', () => {
  it('masks the local card only, and each press sends one lookup and changes nothing', async () => {
    let answer: 'ok' | 'fail' = 'fail'
    const host = installFakeHost({
      get_tiktok_live_stream_url: () => {
        if (answer === 'fail') throw 'unknown command'
        return 'https://example.invalid/stream.flv'
      },
    })
    try {
      await mountIt(ModelLibrary)
      const cards = [...document.querySelectorAll('.model-card')]
      expect(cards.map((c) => c.querySelector('.model-title')!.textContent)).toEqual(['基础模型', '本地模型'])
      expect(cards.map((c) => !!c.querySelector('.model-mask'))).toEqual([false, true])
      expect(cards[1].classList.contains('dimmed')).toBe(true)
      const html = document.body.innerHTML
      for (let i = 0; i < 3; i++) {
        ;(document.querySelector('.generate-data') as HTMLElement).click()
        answer = i === 0 ? 'ok' : 'fail'
        await settle()
      }
      const calls = host.calls.filter((c) => c.cmd === 'get_tiktok_live_stream_url')
      expect(calls).toHaveLength(3)
      expect(calls[0].args.liveUrl).toMatch(/^https:\/\/www\.tiktok\.com\/@[\w.]+\/live$/)
      expect(document.body.innerHTML).toBe(html)
    } finally {
      host.restore()
    }
  })
})
