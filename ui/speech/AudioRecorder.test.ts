import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from '@/base/testing/elementPlus'
import { reloadLocaleForTest } from '@/base/i18n'
import AudioRecorder from './AudioRecorder.vue'
import { FakeRecorder, decoding, installMedia, type Microphone } from './testing/media'

let wrapper: VueWrapper<any> | undefined
let mic: Microphone

const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const button = () => wrapper!.find('.record-button')
const emitted = () => (wrapper!.emitted('audio-recorded') ?? []).map((e) => e[0] as File | null)
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms)

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  mic = installMedia(['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm'])
  wrapper = mount(AudioRecorder, { global: { plugins: [ElementPlus] }, attachTo: document.body })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('voice recorder', () => {
  it('records while held: the timer counts, the release hands on a file of the first supported format', async () => {
    await button().trigger('mousedown')
    await tick()
    expect(button().text()).toBe('松开结束')
    expect(FakeRecorder.made[0].options.mimeType).toBe('audio/webm;codecs=opus')
    // audio only, with a rate asked for: WebKitGTK's recorder records nothing without one
    expect(mic.asked[0]).toEqual({ audio: { sampleRate: 48000 } })
    await tick(65_000)
    expect(wrapper!.find('.recorder-timer').text()).toBe('01:05')
    await button().trigger('mouseup')
    await tick(1)
    const [first, file] = emitted()
    expect(first).toBeNull()
    expect(file).toBeInstanceOf(File)
    expect([file!.name, file!.type]).toEqual(['recorded_voice.webm', 'audio/webm;codecs=opus'])
    expect(mic.streams[0].tracks[0].stopped).toBe(true)
    expect(button().text()).toBe('按住说话')
    expect(wrapper!.find('.preview-audio').exists()).toBe(true)
    // the file handed on is what was checked for sound
    expect(await decoding.seen[0].text()).toBe(await file!.text())
    // recording again discards the last one first
    await wrapper!.find('.record-again').trigger('click')
    expect(emitted().at(-1)).toBeNull()
    expect(wrapper!.find('.recorder-timer').text()).toBe('00:00')
  })

  it.each([
    [['audio/ogg;codecs=opus'], 'recorded_voice.ogg', 'audio/ogg;codecs=opus'],
    // WebKitGTK's recorder
    [['audio/mp4'], 'recorded_voice.mp4', 'audio/mp4'],
    [['audio/mp4', 'audio/webm'], 'recorded_voice.webm', 'audio/webm'],
  ])('with the web view supporting %j, the file is %s typed %s', async (supported, name, type) => {
    FakeRecorder.supported = new Set(supported)
    await button().trigger('mousedown')
    await tick(2000)
    await button().trigger('mouseleave')
    await tick(1)
    const file = emitted().at(-1)!
    expect([file.name, file.type]).toEqual([name, type])
  })

  it('a press shorter than 500 ms shows "录音时间太短" and hands on nothing', async () => {
    await button().trigger('mousedown')
    await tick(400)
    await button().trigger('mouseup')
    await tick(1)
    expect(toasts()).toContain('录音时间太短')
    expect(emitted()).toEqual([null])
    expect(mic.streams[0].tracks[0].stopped).toBe(true)
  })

  it('a release before the microphone opened ends the recording', async () => {
    mic.manual = true
    await button().trigger('mousedown')
    await button().trigger('mouseup')
    mic.open()
    await tick(3000)
    expect(FakeRecorder.made).toHaveLength(0)
    expect(mic.streams[0].tracks[0].stopped).toBe(true)
    expect(button().text()).toBe('按住说话')
    expect(toasts()).toContain('录音时间太短')
    expect(emitted()).toEqual([null])
  })

  it.each([
    ['a refused microphone', () => (mic.refuse = true), '无法获取麦克风权限，请检查设置'],
    ['no supported format', () => (FakeRecorder.supported = new Set()), '浏览器不支持任何可用的录音格式。'],
  ])('%s shows its error and leaves the recorder idle', async (_what, spoil, shown) => {
    spoil()
    await button().trigger('mousedown')
    await tick(1000)
    expect(toasts()).toContain(shown)
    expect(button().text()).toBe('按住说话')
    expect(mic.streams.every((s) => s.tracks[0].stopped)).toBe(true)
    expect(emitted()).toEqual([null])
  })

  it.each([
    ['no data', () => (FakeRecorder.made[0].data = []), '没有录到声音，请重试'],
    ['only empty data', () => (FakeRecorder.made[0].data = [new Blob([])]), '没有录到声音，请重试'],
    ['data that does not decode', () => (decoding.result = 'fail'), '没有录到声音，请重试'],
    ['data that decodes to no sound', () => (decoding.result = 'silence'), '没有录到声音，请重试'],
    ['data whose decoding never answers', () => (decoding.result = 'never'), '没有录到声音，请重试'],
    ['a recorder error', () => FakeRecorder.made[0].fail(), '录音失败，请重试'],
  ])('a recording with %s says so and hands on nothing', async (_what, spoil, shown) => {
    await button().trigger('mousedown')
    await tick(2000)
    spoil()
    await button().trigger('mouseup')
    await tick(10_000)
    expect(toasts()).toContain(shown)
    expect(emitted()).toEqual([null])
    expect(button().text()).toBe('按住说话')
    expect(wrapper!.find('.preview-audio').exists()).toBe(false)
    expect(mic.streams[0].tracks[0].stopped).toBe(true)
  })

  it('a new press while the last recording is checked drops the last one', async () => {
    decoding.result = 'never'
    await button().trigger('mousedown')
    await tick(2000)
    await button().trigger('mouseup')
    await tick(1)
    decoding.result = 'sound'
    await button().trigger('mousedown')
    await tick(2000)
    await button().trigger('mouseup')
    await tick(10_000)
    const files = emitted().filter((f) => f)
    expect(files).toHaveLength(1)
    expect(toasts()).not.toContain('没有录到声音，请重试')
    expect(FakeRecorder.made).toHaveLength(2)
  })

  it('going away while recording stops the recorder and releases the microphone', async () => {
    await button().trigger('mousedown')
    await tick(1000)
    wrapper!.unmount()
    wrapper = undefined
    await tick(10)
    expect(FakeRecorder.made[0].state).toBe('inactive')
    expect(mic.streams[0].tracks[0].stopped).toBe(true)
  })
})
