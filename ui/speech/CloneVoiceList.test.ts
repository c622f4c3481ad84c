import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import ElementPlus from '@/base/testing/elementPlus'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'
import { emitter } from '@/base/emitter'
import { SiliconFlowLlmApi } from '@/live/SiliconFlowLlmApi'
import { FakeRelay, jsonReply } from '@/live/testing/fakeServices'
import { installCoreFiles, type CoreFiles } from '@/live/testing/coreFiles'
import CloneVoiceList from './CloneVoiceList.vue'
import VoiceUploader from './VoiceUploader.vue'
import VoiceGenerator from './VoiceGenerator.vue'

let wrapper: VueWrapper<any> | undefined
let relay: FakeRelay
let core: CoreFiles
let tmp: string
let changes: number
const onChange = () => changes++

const PRESET = '在一无所知中, 梦里的一天结束了，一个新的轮回便会开始。'
const VOICES = [
  { value: 'speech:a:1', label: '阿一', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '一' },
  { value: 'speech:b:2', label: '阿二', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '二' },
]

const settle = async () => {
  await flushPromises()
  await new Promise((r) => setTimeout(r, 150))
  await flushPromises()
}
const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const $ = (sel: string) => document.querySelector(sel) as HTMLElement
const $$ = (sel: string) => [...document.querySelectorAll(sel)] as HTMLElement[]
async function click(el: Element | null | undefined) {
  ;(el as HTMLElement).click()
  await settle()
}
async function type(el: Element, value: string) {
  const i = el as HTMLInputElement
  i.value = value
  i.dispatchEvent(new Event('input'))
  await settle()
}
async function choose(file: File) {
  const input = $('.voice-uploader input[type="file"]') as HTMLInputElement
  Object.defineProperty(input, 'files', { configurable: true, value: [file] })
  input.dispatchEvent(new Event('change'))
  await settle()
}
const stored = () => JSON.parse(localStorage.getItem('customVoices') ?? 'null')
const names = () => $$('.voice-table .el-table__body tr').map((tr) => tr.querySelector('td')!.textContent!.trim())
const box = () => $$('.el-message-box').pop()!
const boxButton = (text: string) => [...box().querySelectorAll('button')].find((b) => b.textContent!.trim() === text)

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  tmp = mkdtempSync(join(tmpdir(), 'tolvany-voices-'))
  core = installCoreFiles(join(tmp, 'program'))
  // the window host's file service and data folder, on the same folder
  Object.assign(core.host.handlers, {
    'host:path.app_data_dir': () => join(tmp, 'data'),
    'host:fs.exists': (a: any) => existsSync(a.path),
    'host:fs.mkdir': (a: any) => void mkdirSync(a.path, { recursive: !!a.recursive }),
    'host:fs.write_file': (a: any) => writeFileSync(a.path, Buffer.from(a.contents)),
    'host:fs.read_file': (a: any) => Array.from(readFileSync(a.path)),
    'host:fs.remove': (a: any) => unlinkSync(a.path),
    'host:fs.write_text_file': (a: any) => writeFileSync(a.path, a.contents),
    'host:fs.read_text_file': (a: any) => readFileSync(a.path, 'utf8'),
  })
  relay = new FakeRelay()
  SiliconFlowLlmApi.usePorts({ invoke: relay.invoke, settings: async () => ({}) })
  changes = 0
  emitter.on('voiceListChanged', onChange)
  URL.createObjectURL = () => 'blob:result'
  URL.revokeObjectURL = () => {}
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  emitter.off('voiceListChanged', onChange)
  document.body.innerHTML = ''
  core.restore()
  SiliconFlowLlmApi.usePorts({})
  rmSync(tmp, { recursive: true, force: true })
})

const mountIt = async (c: any, props: Record<string, unknown> = {}) => {
  wrapper?.unmount()
  wrapper = mount(c, { props, global: { plugins: [ElementPlus], stubs: { transition: false } }, attachTo: document.body })
  await settle()
  return wrapper
}

describe('voice upload dialog', () => {
  it('record mode replaces a typed text with the preset sentence and drops a chosen file', async () => {
    const w = await mountIt(VoiceUploader, { modelValue: true })
    await type($('.voice-uploader [name="voiceName"]'), '小明')
    await type($('.voice-uploader [name="referenceText"]'), '我自己的话')
    await choose(new File(['mp3'], 'me.mp3', { type: 'audio/mp3' }))
    expect(($('.submit-button') as HTMLButtonElement).disabled).toBe(false)
    await click($$('.uploader-mode label')[1])
    expect(($('.voice-uploader [name="referenceText"]') as HTMLTextAreaElement).value).toBe(PRESET)
    expect(($('.submit-button') as HTMLButtonElement).disabled).toBe(true)
    expect($('.voice-uploader .record-tip').textContent).toBe('请朗读以上文字，吐字清晰、稳定的音量、音调和情绪。')
    await click($$('.uploader-mode label')[0])
    expect($$('.voice-uploader .el-upload-list__item')).toHaveLength(0)
    expect(w.emitted('upload-success')).toBeUndefined()
  })

  it('erasing the whole name shows the name error at once and disables the upload', async () => {
    await mountIt(VoiceUploader, { modelValue: true })
    await type($('.voice-uploader [name="voiceName"]'), '小')
    await type($('.voice-uploader [name="voiceName"]'), '')
    expect($('.voice-uploader .el-form-item__error').textContent!.trim()).toBe('请输入音色名称')
    expect(($('.submit-button') as HTMLButtonElement).disabled).toBe(true)
  })

  it.each(['   ', '\u3000', ' \t'])('a name of blanks (%j) shows the name error, disables the upload and sends nothing', async (blank) => {
    const w = await mountIt(VoiceUploader, { modelValue: true })
    await type($('.voice-uploader [name="referenceText"]'), '你好')
    await choose(new File(['wav'], 'me.wav', { type: 'audio/wav' }))
    await type($('.voice-uploader [name="voiceName"]'), blank)
    expect($('.voice-uploader .el-form-item__error').textContent!.trim()).toBe('请输入音色名称')
    expect(($('.submit-button') as HTMLButtonElement).disabled).toBe(true)
    await click($('.submit-button'))
    expect(relay.requests).toHaveLength(0)
    expect(w.emitted('upload-success')).toBeUndefined()
  })

  it('hands on the name trimmed', async () => {
    relay.queue(jsonReply(200, { uri: 'speech:xiaoming:9' }))
    const w = await mountIt(VoiceUploader, { modelValue: true })
    await type($('.voice-uploader [name="voiceName"]'), '  小明 🎤 ')
    await type($('.voice-uploader [name="referenceText"]'), '你好')
    await choose(new File(['wav'], 'me.wav', { type: 'audio/wav' }))
    await click($('.submit-button'))
    expect((w.emitted('upload-success')![0] as any[])[0]).toMatchObject({ customName: '小明 🎤' })
  })

  it('uploads a chosen mp3 file and hands on the identifier, then closes and clears', async () => {
    relay.queue(jsonReply(200, { uri: 'speech:xiaoming:9' }))
    const w = await mountIt(VoiceUploader, { modelValue: true })
    await type($('.voice-uploader [name="voiceName"]'), '小明')
    await type($('.voice-uploader [name="referenceText"]'), '你好')
    await choose(new File(['wav'], 'first.wav', { type: 'audio/wav' }))
    // a second choice replaces the first
    await choose(new File(['mp3 bytes'], 'me.mp3', { type: 'audio/mp3' }))
    expect($$('.voice-uploader .el-upload-list__item-file-name').map((e) => e.textContent!.trim())).toEqual(['me.mp3'])
    await click($('.submit-button'))
    expect(w.emitted('upload-success')).toEqual([[{ voiceId: 'speech:xiaoming:9', customName: '小明', text: '你好', isEdit: false }]])
    expect(w.emitted('update:modelValue')!.at(-1)).toEqual([false])
    const parts = relay.requests[0].multipart.map((p: any) => [p.name, p.value ?? p.filename])
    expect(parts).toEqual([['file', 'me.mp3'], ['model', 'FunAudioLLM/CosyVoice2-0.5B'], ['customName', 'audio'], ['text', '你好']])
    await w.setProps({ modelValue: true })
    await settle()
    expect(($('.voice-uploader [name="voiceName"]') as HTMLInputElement).value).toBe('')
  })

  it('a failed upload shows "音色上传失败，请重试" and keeps every input', async () => {
    relay.queue(jsonReply(500, 'internal'))
    const w = await mountIt(VoiceUploader, { modelValue: true })
    await type($('.voice-uploader [name="voiceName"]'), '小明')
    await type($('.voice-uploader [name="referenceText"]'), '你好')
    await choose(new File(['x'], 'me.wav', { type: 'audio/wav' }))
    await click($('.submit-button'))
    expect(toasts()).toContain('音色上传失败，请重试')
    expect(toasts().join()).not.toContain('HTTP 500')
    expect(w.emitted('upload-success')).toBeUndefined()
    expect(($('.voice-uploader [name="voiceName"]') as HTMLInputElement).value).toBe('小明')
    expect(($('.submit-button') as HTMLButtonElement).disabled).toBe(false)
  })
})

describe('cloned-voice page', () => {
  it('with no stored list shows "无数据"; an upload adds a cloned voice and tells the other pages', async () => {
    relay.queue(jsonReply(200, { uri: 'speech:new:3' }))
    await mountIt(CloneVoiceList)
    expect($('.voice-table .el-table__empty-text').textContent).toBe('无数据')
    await click($('.upload-new'))
    await type($('.voice-uploader [name="voiceName"]'), '新声音')
    await type($('.voice-uploader [name="referenceText"]'), '参考')
    await choose(new File(['x'], 'a.mp3', { type: 'audio/mp3' }))
    await click($('.submit-button'))
    expect(stored()).toEqual([{ value: 'speech:new:3', label: '新声音', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '参考' }])
    expect(names()).toEqual(['新声音'])
    expect(toasts()).toContain('音色已添加到选项列表')
    expect(changes).toBe(1)
  })

  it('renames to the text as typed, also an empty one', async () => {
    localStorage.setItem('customVoices', JSON.stringify(VOICES))
    await mountIt(CloneVoiceList)
    await click($$('.rename-voice')[1])
    expect(($('.rename-dialog [name="newName"]') as HTMLInputElement).value).toBe('阿二')
    await type($('.rename-dialog [name="newName"]'), '')
    await click($('.confirm-rename'))
    expect(stored()[1].label).toBe('')
    expect(toasts()).toContain('音色名称已更新')
    expect(changes).toBe(1)
  })

  it('asks before deleting and keeps the row when the cloud service refuses', async () => {
    localStorage.setItem('customVoices', JSON.stringify(VOICES))
    relay.queue(jsonReply(500, 'broken'))
    await mountIt(CloneVoiceList)
    await click($$('.delete-voice')[0])
    expect(box().querySelector('.el-message-box__title')!.textContent).toBe('警告')
    expect(box().querySelector('.el-message-box__message')!.textContent).toBe('确定要删除这个自定义音色 "阿一" 吗？请确保主播未使用该音色')
    await click(boxButton('取消'))
    expect(relay.requests).toHaveLength(0)
    await click($$('.delete-voice')[0])
    await click(boxButton('确定'))
    expect(toasts()).toContain('删除音色失败: broken')
    expect(names()).toEqual(['阿一', '阿二'])
  })

  it.each([
    ['zh-CN', jsonReply(500, { message: 'voice in use' }), '删除音色失败: voice in use'],
    ['en', jsonReply(500, { message: 'voice in use' }), 'Could not delete the voice: voice in use'],
    ['en', jsonReply(500, { error: { message: 'busy' } }), 'Could not delete the voice: busy'],
    ['en', jsonReply(502, ''), 'Could not delete the voice: HTTP 502'],
    ['zh-TW', jsonReply(403, 'no'), '沒有刪除此音色的權限'],
    ['en', jsonReply(404, { message: 'Voice does not exist' }), 'The voice does not exist; check its URI'],
  ])('in %s a refused delete shows the server\'s reason, not the transport', async (locale, reply, text) => {
    setLocale(locale)
    localStorage.setItem('customVoices', JSON.stringify(VOICES))
    relay.queue(reply)
    await mountIt(CloneVoiceList)
    await click($$('.delete-voice')[0])
    await click(box().querySelector('.el-message-box__btns .el-button--primary')!)
    expect(toasts()).toContain(text)
    expect(toasts().join()).not.toMatch(/HTTP 50\d:|\{/)
    expect(names()).toEqual(['阿一', '阿二'])
  })

  it('names the voice in the confirmation as it is written, "$" patterns included', async () => {
    localStorage.setItem('customVoices', JSON.stringify([{ ...VOICES[0], label: "A$&B$'C$$" }]))
    await mountIt(CloneVoiceList)
    await click($$('.delete-voice')[0])
    expect(box().querySelector('.el-message-box__message')!.textContent).toBe(
      '确定要删除这个自定义音色 "A$&B$\'C$$" 吗？请确保主播未使用该音色',
    )
    await click(boxButton('取消'))
  })

  it('deletes the voice by its value even when the list is reloaded during the cloud call', async () => {
    localStorage.setItem('customVoices', JSON.stringify(VOICES))
    let answer!: () => void
    relay.queue(
      () =>
        new Promise((res) => {
          answer = () => res(jsonReply(200, { ok: true }))
        }),
    )
    await mountIt(CloneVoiceList)
    await click($$('.delete-voice')[1])
    await click(boxButton('确定'))
    // meanwhile the live-room page puts a voice in front and announces it
    const other = { ...VOICES[0], value: 'speech:c:3', label: '阿三' }
    localStorage.setItem('customVoices', JSON.stringify([other, ...VOICES]))
    emitter.emit('voiceListChanged')
    await settle()
    answer()
    await settle()
    expect(JSON.parse(relay.requests[0].body)).toEqual({ uri: 'speech:b:2' })
    expect(stored().map((v: any) => v.value)).toEqual(['speech:c:3', 'speech:a:1'])
    expect(names()).toEqual(['阿三', '阿一'])
  })
})

describe('voice generator', () => {
  const mp3 = Buffer.from('ID3 fake mp3').toString('base64')
  const trialFiles = () => {
    const dir = join(tmp, 'data', 'temp')
    return existsSync(dir) ? readdirSync(dir) : []
  }

  it.each([
    [0, 1],
    [100, 4],
    [-50, 0.25],
    [10, 1.3],
    [-100, 0.25],
  ])('a rate of %i gives the speed %f', async (rate, speed) => {
    const w = await mountIt(VoiceGenerator, { modelValue: false })
    expect(w.vm.speedOf(rate)).toBeCloseTo(speed, 10)
  })

  it('offers the built-in voices, then the custom ones, and preselects the given voice', async () => {
    const w = await mountIt(VoiceGenerator, { modelValue: true, voiceList: VOICES, currentVoice: 'speech:b:2' })
    expect(w.vm.voice).toBe('speech:b:2')
    await w.setProps({ currentVoice: 'nowhere' })
    expect(w.vm.voice).toBe('speech:b:2')
    const empty = await mountIt(VoiceGenerator, { modelValue: true })
    expect(empty.vm.voice).toBe('FunAudioLLM/CosyVoice2-0.5B:alex')
  })

  it('refuses a text of spaces; generating twice and closing leaves no trial file', async () => {
    relay.fallback = { status: 200, headers: {}, data: mp3, is_base64: true }
    const w = await mountIt(VoiceGenerator, { modelValue: true, voiceList: VOICES, currentVoice: 'speech:a:1' })
    const area = $('.voice-generator .gen-text textarea') as HTMLTextAreaElement
    expect(area.maxLength).toBe(300)
    await type(area, '   ')
    expect(($('.gen-button') as HTMLButtonElement).disabled).toBe(true)
    await type(area, '试一试')
    w.vm.rate = 10
    await click($('.gen-button'))
    await vi.waitFor(() => expect($('.regen-button')).not.toBeNull(), { timeout: 20000 })
    expect(toasts()).toContain('语音生成成功')
    expect(trialFiles()).toHaveLength(1)
    const body = JSON.parse(relay.requests[0].body)
    expect([body.input, body.voice, body.gain, body.speed]).toEqual(['试一试', 'speech:a:1', 0, 1.3])
    await new Promise((r) => setTimeout(r, 5))
    await click($('.regen-button'))
    await vi.waitFor(() => expect($('.regen-button').classList.contains('is-loading')).toBe(false), { timeout: 20000 })
    expect(trialFiles()).toHaveLength(1)
    // a file an earlier run left behind goes too
    writeFileSync(join(tmp, 'data', 'temp', 'temp_voice_1.mp3'), 'old')
    await click($('.voice-generator .el-dialog__headerbtn'))
    expect(w.emitted('update:modelValue')!.at(-1)).toEqual([false])
    // the removals go through the file commands after the dialog has closed
    await vi.waitFor(() => expect(trialFiles()).toEqual([]), { timeout: 10000 })
    expect(w.vm.text).toBe('')
  })

  it.each([
    ['saved.mp3', 'saved.mp3'],
    ['试听', '试听.mp3'],
    ['v1.2 试听', 'v1.2 试听.mp3'],
    ['take.wav', 'take.wav'],
  ])('shows the synthesis failure and saves a result where the host chooses (%j is written as %j)', async (typed, written) => {
    relay.queue({ status: 503, headers: {}, data: '', is_base64: false })
    relay.fallback = { status: 200, headers: {}, data: mp3, is_base64: true }
    const saveTo = join(tmp, written)
    core.host.handlers['host:dialog.save'] = (a: any) => {
      expect(a).toMatchObject({ title: '保存音频文件', filters: [{ name: '音频文件', extensions: ['mp3'] }] })
      return join(tmp, typed)
    }
    await mountIt(VoiceGenerator, { modelValue: true })
    await type($('.voice-generator .gen-text textarea'), '你好')
    await click($('.gen-button'))
    expect(toasts()).toContain('Failed to convert text to speech')
    await click($('.gen-button'))
    await click($('.download-button'))
    expect(readFileSync(saveTo, 'utf8')).toBe('ID3 fake mp3')
    expect(toasts()).toContain('音频文件保存成功')
  })
})
