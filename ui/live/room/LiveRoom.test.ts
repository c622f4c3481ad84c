import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { reactive } from 'vue'
import ElementPlus from '@/base/testing/elementPlus'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'
import { installRoomDisk, type RoomDisk } from '../testing/roomDisk'
import type { LiveEngine, EngineState } from '../engine/types'

vi.mock('@/connectors/ports', () => ({
  connectionPorts: async () => ({ douyin: {}, tiktokDomain: 'tiktok.com' }),
  connectorSettings: async () => ({ douyin_domain: 'douyin.com', tiktok_domain: 'tiktok.com', douyin_push_host: '' }),
}))

let engineCalls: string[] = []
function fakeEngine(): LiveEngine {
  const state = reactive({
    isLive: false, audioQueue: [], priorityAudioQueue: [], playedContentSet: new Set(), playHistory: [], currentText: '', currentPlayingText: '',
    contentPoolCount: 0, playedCount: 0, itemLoaded: false, paused: false, startLoading: false, initDialogVisible: false, initProgress: 0,
    initCancelled: false, existingAudioDialogVisible: false, existingAudio: { audioCount: 0, projectName: '', audioQueue: [], folder: '' },
    liveDurationSeconds: 0, playerVisible: false, playProgress: 0, currentDuration: 0, textSplit: { before: '', after: '' },
    translationEnabled: false, translatedText: '', translationVisible: false, translating: false, intervalMode: 'auto', manualInterval: 6, interactionInterval: 1000,
  }) as unknown as EngineState
  const rec = (name: string) => async (...a: unknown[]) => void engineCalls.push(`${name}${a.length ? ' ' + JSON.stringify(a) : ''}`)
  return {
    state,
    toggleLiveStreaming: rec('toggle'),
    stopLiveStreaming: rec('stop'),
    togglePause: rec('pause') as any,
    setTranslationEnabled: rec('translation') as any,
    setIntervalMode: rec('mode') as any,
    setManualInterval: rec('interval') as any,
    deleteProjectFiles: async () => (engineCalls.push('delete'), true),
    onExistingAudioChoice: rec('choice'),
    onDeduplicationComplete: rec('dedup'),
    closeExistingAudioDialog: rec('closeExisting') as any,
    cancelInitialGeneration: rec('cancel'),
    resetPlayHistory: rec('resetHistory') as any,
    dropPreloaded: rec('drop') as any,
    dispose: rec('dispose') as any,
  }
}

class FakeConnector {
  static made: FakeConnector[] = []
  manualDisconnect = false
  constructor(readonly address: string, readonly liveInfo: any, readonly messageList: any) {
    FakeConnector.made.push(this)
  }
  async startListen() {
    this.liveInfo.value = { ...this.liveInfo.value, name: '主播A' }
  }
  cleanup() {}
}

const { default: LiveRoom } = await import('./LiveRoom.vue')

describe('live-room page', () => {
  let disk: RoomDisk
  let wrapper: VueWrapper<any> | undefined
  beforeEach(() => {
    localStorage.clear()
    reloadLocaleForTest()
    engineCalls = []
    FakeConnector.made = []
    disk = installRoomDisk({ 'host:event.emit': () => null })
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    disk.restore()
    document.body.innerHTML = ''
  })

  async function mountPage() {
    wrapper = mount(LiveRoom, {
      props: { makeEngine: () => fakeEngine(), makeConnection: ((a: string, li: any, ml: any) => new FakeConnector(a, li, ml)) as any },
      global: { plugins: [ElementPlus], stubs: { transition: false, DynamicScroller: { template: '<div id="liveMsg"><slot v-for="(item, index) in items" :item="item" :index="index" :active="true" /></div>', props: ['items'] }, DynamicScrollerItem: { template: '<div><slot /></div>' } } },
      attachTo: document.body,
    })
    for (let i = 0; i < 5; i++) await flushPromises()
    return wrapper
  }
  const text = (sel: string) => document.body.querySelector(sel)?.textContent?.trim() ?? ''
  const messages = () => [...document.body.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())

  it('opens on a corrupt record and history: each reported once and set aside, never a blank page', async () => {
    localStorage.setItem('liveConfig', '{broken')
    localStorage.setItem('urlHistory', 'nope')
    await mountPage()
    expect(text('.live-room__msg')).toContain('欢迎使用Tolvany')
    expect(localStorage.getItem('liveConfig.unreadable')).toBe('{broken')
    expect(localStorage.getItem('urlHistory')).toBe('[]')
    expect(messages().filter((m) => m?.includes('已重置') || m?.includes('已损坏'))).toHaveLength(2)
  })

  it('connects on Enter only, not per keystroke, and shows a test message even when chat is not a shown kind', async () => {
    const w = await mountPage()
    const input = w.find('.live-room__address input')
    // typing: input events only (a change event comes with Enter or leaving the field)
    for (const v of ['https://live.douyin.com/1', 'https://live.douyin.com/12']) {
      ;(input.element as HTMLInputElement).value = v
      await input.trigger('input')
    }
    expect(FakeConnector.made).toHaveLength(0)
    await input.trigger('keydown', { key: 'Enter' })
    for (let i = 0; i < 5; i++) await flushPromises()
    expect(FakeConnector.made.map((c) => c.address)).toEqual(['https://live.douyin.com/12'])
    expect(text('.live-room__connect')).toBe('断开')
    expect(JSON.parse(localStorage.getItem('urlHistory')!)).toEqual([{ url: 'https://live.douyin.com/12', name: '主播A' }])
    w.vm.drawer.fields.checkList = ['gift']
    await w.find('.live-room__test input').setValue('你好')
    await w.find('.live-room__test input').trigger('keydown', { key: 'Enter' })
    expect([...document.body.querySelectorAll('.live-room__msg')].at(-1)!.textContent).toMatch(/^\[系统\].+：你好$/)
  })

  it('re-translates the welcome item, the rows of room events already shown and the default card when the locale changes', async () => {
    const w = await mountPage()
    const input = w.find('.live-room__address input')
    ;(input.element as HTMLInputElement).value = 'https://live.douyin.com/1'
    await input.trigger('input')
    await input.trigger('keydown', { key: 'Enter' })
    for (let i = 0; i < 5; i++) await flushPromises()
    const list = FakeConnector.made[0].messageList
    const at = Date.now()
    list.value = [
      ...list.value,
      { type: 'comein', id: `${at}`, name: '观众甲', msg: '来了', time: at },
      { type: 'gift', id: `${at + 1}`, name: '观众乙', msg: '送出小心心 x2个', time: at },
    ]
    await new Promise((r) => setTimeout(r, 150))
    await flushPromises()
    const rows = () => [...document.body.querySelectorAll('.live-room__msg')].slice(-2).map((m) => m.textContent)
    expect(rows()).toEqual(['观众甲：来了', '观众乙：送出小心心 x2个'])
    setLocale('en')
    // the list was changed less than the refresh gap ago: the new welcome item comes with a later frame
    await new Promise((r) => setTimeout(r, 150))
    await flushPromises()
    expect(text('.live-room__msg')).not.toContain('欢迎使用')
    expect(rows()).toEqual(['观众甲: joined', '观众乙: sent 小心心 x2'])
    expect(text('.live-room__name')).not.toBe('AI直播')
  })

  it('hands the engine its controls: start, and the interval the drawer holds', async () => {
    await mountPage()
    ;(document.body.querySelector('.live-room__start') as HTMLElement).click()
    await flushPromises()
    expect(engineCalls).toContain('toggle')
    expect(engineCalls).toContain('mode ["auto"]')
  })
})
