import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { createLiveDrawer, type Answer, type DrawerPorts } from './liveDrawer'
import type { LiveConfig, ProjectEntry } from '../project/record'

const PERSONA = '【角色名称】小美【角色目标】卖出好杯子\n【性格特征】 热情开朗 '

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init))
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m }
}

function rig(opts: { record?: LiveConfig; answers?: Answer[]; duration?: number | 'fail'; token?: boolean; keywords?: string } = {}) {
  const storage = memoryStorage(opts.record ? { liveConfig: JSON.stringify(opts.record) } : {})
  const messages: [string, string][] = []
  const asked: string[] = []
  const answers = [...(opts.answers ?? [])]
  const chat: string[] = []
  let resets = 0
  const ports: DrawerPorts = {
    t: (k) => k,
    message: (kind, text) => void messages.push([kind, text]),
    confirm: async (m) => {
      asked.push(m)
      return answers.shift() ?? 'cancel'
    },
    storage,
    loadRecord: () => JSON.parse(storage.getItem('liveConfig') ?? 'null'),
    saveRecord: (r) => (storage.setItem('liveConfig', JSON.stringify(r)), true),
    hasToken: () => opts.token ?? true,
    openLogin: () => void messages.push(['login', '']),
    loggedInHere: () => false,
    resetPlayHistory: () => void resets++,
    llm: {
      createVirtualAnchor: async () => (chat.push('persona'), PERSONA),
      getReferenceSpeech: async (_i, lang) => (chat.push(`script ${lang}`), '[开场白]欢迎'),
      getKeywordGeneration: async (_i, lang) => (chat.push(`keywords ${lang}`), opts.keywords ?? 'here: {"价格": ["9元"]} done'),
      deleteCustomVoice: async () => {},
    },
    defaultAudioRoot: async () => '/res/LiveResource',
    isAbsolute: async (p) => p.startsWith('/'),
    separator: async () => '/',
    selectDirectory: async () => '/picked',
    openDirectory: async () => {},
    openAudioFile: async () => '/ref.wav',
    audioDuration: async () => {
      if (opts.duration === 'fail') throw 'halvern.message.audioLoadFail'
      return opts.duration ?? 5
    },
    emitBus: () => {},
    defaultLocalBaseUrl: () => 'http://127.0.0.1:50000',
  }
  const d = createLiveDrawer(ports)
  const stored = () => JSON.parse(storage.getItem('liveConfig') ?? 'null')
  return { d, messages, asked, chat, stored, storage, resets: () => resets }
}

const entry = (name: string, type = '1', sex = 'female', voice = 'zh-CN-XiaoxiaoNeural'): ProjectEntry => ({
  project: { name, price: '9元', type, referenceSpeech: '[开场白]欢迎', referenceKeywords: {} },
  anchor: { name: '小美', context: '', characteristics: '', sex, voice, language: 'zh-CN', rate: 0, volume: 0 },
  audio: { savePath: '' },
})

describe('settings drawer: loading and the voice rules', () => {
  it('loads a male anchor with its own voice, not the first male voice, and never touches the play history', async () => {
    const e = entry('杯子', '1', 'male', 'zh-CN-YunyangNeural')
    const { d, resets } = rig({ record: { ...e, projects: [e] } })
    await d.loadProjectConfig()
    await nextTick()
    expect(d.fields.sex).toBe('male')
    expect(d.fields.voice).toBe('zh-CN-YunyangNeural')
    expect(d.fields.audioRoot).toBe('/res/LiveResource')
    expect(resets()).toBe(0)
  })

  it.each([
    ['clone while French: Chinese', 'fr-FR', 'clone', 'zh-CN'],
    ['clone while Japanese: kept', 'ja-JP', 'clone', 'ja-JP'],
    ['male while French: kept', 'fr-FR', 'male', 'fr-FR'],
  ])('a change of kind (%s)', async (_n, lang, kind, want) => {
    const { d } = rig()
    d.fields.language = lang
    await nextTick()
    d.fields.sex = kind
    await nextTick()
    expect(d.fields.language).toBe(want)
    if (kind !== 'clone') expect(d.fields.voice).toBe(d.voiceOptions.value[0]?.value ?? 'zh-CN-XiaoyiNeural')
  })

  it('adds a new reply kind to the shown kinds, and an emptied list of shown kinds becomes all five', async () => {
    const { d } = rig()
    d.fields.checkList = ['chat']
    await nextTick()
    d.fields.replyKinds = ['chat', 'gift', 'like']
    await nextTick()
    expect(d.fields.checkList).toEqual(['chat', 'like'])
    d.fields.checkList.splice(0)
    await nextTick()
    expect(d.fields.checkList).toEqual(['chat', 'gift', 'like', 'follow', 'comein'])
  })
})

describe('settings drawer: saving', () => {
  it('a new name that the host does not create is stored as the current project only, and not reported as saved to the list', async () => {
    const { d, stored, messages } = rig({ answers: ['cancel'] })
    d.fields.name = '新杯子'
    expect(await d.saveProject()).toBe(false)
    expect(stored().project.name).toBe('新杯子')
    expect(stored().projects).toEqual([])
    expect(messages.map((m) => m[1])).toEqual(['halvern.message.savedNotListed'])
  })

  it('creating a project with no anchor and no script generates the persona, then the script and keywords', async () => {
    const { d, stored, chat } = rig({ answers: ['confirm'] })
    d.fields.name = '新杯子'
    expect(await d.saveProject()).toBe(true)
    expect(chat).toEqual(['persona', 'script 中文', 'keywords zh-CN'])
    expect(stored().projects).toHaveLength(1)
    expect(stored().anchor.name).toBe('小美')
    expect(stored().project.referenceKeywords).toEqual({ 价格: ['9元'] })
  })

  it('with an anchor name present, no script is generated', async () => {
    const { d, chat } = rig({ answers: ['confirm'] })
    d.fields.name = '新杯子'
    d.fields.anchorName = '阿强'
    await d.saveProject()
    expect(chat).toEqual([])
  })

  it('deleting the shown project stores the list without it and the next save asks to create it again', async () => {
    const a = entry('杯子')
    const b = entry('壶', '2')
    const { d, stored, asked } = rig({ record: { ...a, projects: [a, b] }, answers: ['confirm', 'cancel'] })
    await d.loadProjectConfig()
    await d.deleteProjectFromPicker(d.fields.projects[0])
    expect(stored().projects.map((p: ProjectEntry) => p.project.name)).toEqual(['壶'])
    expect(asked).toEqual(['projects.deleteConfirm "杯子"?'])
    await d.saveProject()
    expect(asked[1]).toBe('projects.create: "杯子"?')
  })

  it('deleting a card deletes that card, whatever its place in the whole list', async () => {
    const a = entry('杯子')
    const b = entry('壶', '2')
    const c = entry('碗', '2')
    const { d, stored } = rig({ record: { ...a, projects: [a, b, c] }, answers: ['confirm'] })
    await d.loadProjectConfig()
    const virtual = d.fields.projects.filter((p) => p.project.type === '2')
    await d.deleteProjectFromPicker(virtual[1])
    expect(stored().projects.map((p: ProjectEntry) => p.project.name)).toEqual(['杯子', '壶'])
  })
})

describe('settings drawer: generation and files', () => {
  it.each([
    ['text around the braces', '好的：{"a": ["1"]} 以上', { a: ['1'] }],
    ['no braces: the lists stay', '没有', { old: ['x'] }],
  ])('keywords from a reply with %s', async (_n, reply, want) => {
    const { d } = rig({ keywords: reply })
    d.fields.name = '杯子'
    d.fields.referenceKeywords = { old: ['x'] }
    await d.generateReferenceScript()
    expect(d.fields.referenceKeywords).toEqual(want)
  })

  it('refuses to generate without a token (login) or without a project name', async () => {
    const r1 = rig({ token: false })
    await r1.d.generateAnchorPersona()
    expect(r1.messages).toEqual([['login', '']])
    const r2 = rig()
    await r2.d.generateAnchorPersona()
    expect(r2.messages).toEqual([['warning', 'halvern.message.fillProjectInfoFirst']])
  })

  it.each([
    [11, null, 'warning', 'halvern.message.audioTooLong (11.00halvern.unit.seconds)'],
    [9.5, '/ref.wav', 'success', 'halvern.message.audioSelected（9.50halvern.unit.seconds）'],
    ['fail' as const, '/ref.wav', 'warning', 'halvern.message.unverifiedAudioDuration'],
  ])('a reference audio of %s s', async (duration, taken, kind, text) => {
    const { d, messages, storage } = rig({ duration })
    await d.pickReferenceAudio()
    expect(d.fields.localAudio).toBe(taken ?? '')
    expect(messages).toEqual([[kind, text]])
    await nextTick()
    expect(storage.getItem('cosyVoiceAudioFilePath')).toBe(taken ?? null)
  })

  it('a picked audio root gets one trailing separator and is stored', async () => {
    const { d, storage } = rig()
    await d.selectAudioRoot()
    expect(d.fields.audioRoot).toBe('/picked/')
    expect(storage.getItem('audioSavePath')).toBe('/picked/')
  })
})
