import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView, type Router } from 'vue-router'
import ElementPlus, { ElMessage } from 'element-plus'
import { routes } from '../router'
import { emitter } from '@/base/emitter'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'
import { createAccountClient, type HttpPort } from '../account/server'
import { createShellServices, SHELL_SERVICES, type ShellServices } from '../services'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { formatDuration, formatLlmUsage, formatTtsUsage } from './format'
import { createUsageReader } from './usage'

describe('figures of the account pop-over and the live counter', () => {
  it.each<[string | number, string]>([
    [1234, '1.2K Token'],
    [1000, '1.0K Token'],
    [999, '999 Token'],
    ['1250000', '1250.0K Token'],
    [0, '0 Token'],
    [-5, '0 Token'],
    ['abc', '0 Token'],
    [Number.POSITIVE_INFINITY, '0 Token'],
  ])('LLM usage %j reads %j', (n, text) => expect(formatLlmUsage(n)).toBe(text))

  it.each<[string | number, string]>([
    [2048, '2.0 KB'],
    [1, '0.0 KB'],
    [5 * 1024 * 1024, '5120.0 KB'],
    [0, '0 B'],
    ['x', '0 B'],
    [-1, '0 B'],
  ])('speech usage %j reads %j', (n, text) => expect(formatTtsUsage(n)).toBe(text))

  it.each([
    [0, '0小时 0分钟 0秒'],
    [125, '0小时 2分钟 5秒'],
    [3600 + 61, '1小时 1分钟 1秒'],
    [100 * 3600, '100小时 0分钟 0秒'],
  ])('%i live seconds read %j', (s, text) => expect(formatDuration(s)).toBe(text))
})

describe('Layout', () => {
  let host: FakeHost
  let wrapper: VueWrapper | undefined
  let router: Router
  let tokensJson: string | null
  let reads: number
  let profileCalls: number
  let profile: Awaited<ReturnType<HttpPort>>
  let services: ShellServices

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    localStorage.clear()
    reloadLocaleForTest()
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1400 })
    host = installFakeHost()
    tokensJson = '{"totalTokens":1234,"ttsTokens":2048}'
    reads = 0
    const usage = createUsageReader({
      resourceDir: async () => '/opt/tolvany',
      join: async (...p) => p.join('/'),
      readTextFile: async (p) => {
        reads++
        expect(p).toBe('/opt/tolvany/tokens.json')
        if (tokensJson === null) throw 'No such file or directory (os error 2)'
        return tokensJson
      },
    })
    profileCalls = 0
    profile = { status: 200, ok: true, data: { code: 0, data: { nickname: '小鹿' } } }
    const http: HttpPort = async () => {
      profileCalls++
      return profile
    }
    services = createShellServices({ usage, account: createAccountClient({ http, baseUrl: async () => 'https://account.test' }) })
  })

  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
    host.restore()
    vi.useRealTimers()
  })

  async function mountAt(path: string) {
    router = createRouter({ history: createMemoryHistory(), routes })
    await router.push(path)
    await router.isReady()
    const Root = defineComponent({ render: () => h(RouterView) })
    wrapper = mount(Root, {
      global: { plugins: [router, ElementPlus], stubs: { transition: false }, provide: { [SHELL_SERVICES as symbol]: services } },
      attachTo: document.body,
    })
    await settle()
    return wrapper
  }

  function signIn() {
    localStorage.setItem('token', 'tok')
    localStorage.setItem('userName', '13800138000')
    localStorage.setItem('nickname', '小鹿')
  }

  // Pages, the home page and the login dialog load as chunks of their own: wait for their imports
  // too, then for what they start.
  async function settle() {
    await vi.dynamicImportSettled()
    await flushPromises()
  }

  const text = (sel: string) => document.querySelector(sel)?.textContent?.trim()

  it('a path that names no page shows the layout with an empty page and the home title', async () => {
    await mountAt('/no/such/page')
    expect(document.querySelector('.layout')).not.toBeNull()
    expect(wrapper!.findComponent({ name: 'EmptyPage' }).exists()).toBe(true)
    expect(text('.page-title')).toBe('AI直播间')
    expect(wrapper!.find('.menu-item.active').attributes('data-key')).toBe('liveRoom')
    await wrapper!.find('.menu-item[data-key="projects"]').trigger('click')
    await settle()
    expect(wrapper!.findComponent({ name: 'MyProjects' }).exists()).toBe(true)
    expect(text('.page-title')).toBe('我的项目')
  })

  it('emits "frontend-ready" to every window 500 ms after mount, once', async () => {
    await mountAt('/')
    vi.advanceTimersByTime(499)
    await settle()
    expect(host.emitted('frontend-ready')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    await settle()
    expect(host.emitted('frontend-ready')).toEqual([null])
    const call = host.calls.find((c) => c.args.event === 'frontend-ready')!
    expect(call.args.target).toBeUndefined()
    vi.advanceTimersByTime(5000)
    await settle()
    expect(host.emitted('frontend-ready')).toHaveLength(1)
  })

  it('counts live seconds while live, and shows the floating badge off the live room only', async () => {
    signIn()
    await mountAt('/')
    emitter.emit('live-streaming-status', true)
    vi.advanceTimersByTime(125_000)
    await nextTick()
    expect(text('.account-card .live-duration')).toBe('0小时 2分钟 5秒')
    expect(document.querySelector('.live-badge')).toBeNull()

    await wrapper!.find('.menu-item[data-key="projects"]').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/projects')
    expect(text('.page-title')).toBe('我的项目')
    expect(text('.live-badge')).toContain('AI直播中')
    vi.advanceTimersByTime(10_000)
    await nextTick()
    expect(text('.account-card .live-duration')).toBe('0小时 2分钟 15秒')

    await wrapper!.find('.menu-item[data-key="liveRoom"]').trigger('click')
    await settle()
    expect(document.querySelector('.live-badge')).toBeNull()

    emitter.emit('live-streaming-status', false)
    await nextTick()
    expect(document.querySelector('.live-duration')).toBeNull()
    vi.advanceTimersByTime(5000)
    emitter.emit('live-streaming-status', true)
    vi.advanceTimersByTime(3000)
    await nextTick()
    expect(text('.account-card .live-duration')).toBe('0小时 0分钟 3秒')
  })

  it('keeps every page instance it created: leaving a page and coming back shows the same one', async () => {
    await mountAt('/')
    const liveRoom = wrapper!.findComponent({ name: 'Halvern' }).vm.$.uid
    await router.push('/anchors') // a page loaded on first visit
    await settle()
    const anchors = wrapper!.findComponent({ name: 'Anchors' }).vm.$.uid
    for (const [path, name, instance] of [
      ['/', 'Halvern', liveRoom],
      ['/anchors', 'Anchors', anchors],
      ['/projects', 'MyProjects', null],
      ['/', 'Halvern', liveRoom],
    ] as const) {
      await router.push(path)
      await settle()
      const shown = wrapper!.findComponent({ name })
      expect(shown.exists(), path).toBe(true)
      if (instance !== null) expect(shown.vm.$.uid, path).toBe(instance)
    }
  })

  it('the unmounted layout stops its usage timer and live counter and leaves the bus', async () => {
    const started: unknown[] = []
    const realSet = globalThis.setInterval
    const setSpy = vi.spyOn(globalThis, 'setInterval').mockImplementation(((fn: () => void, ms: number) => {
      const id = realSet(fn, ms)
      if (ms === 30_000 || ms === 1000) started.push(id)
      return id
    }) as typeof setInterval)
    const clearSpy = vi.spyOn(globalThis, 'clearInterval')
    await mountAt('/')
    emitter.emit('live-streaming-status', true)
    expect(started).toHaveLength(2)
    wrapper!.unmount()
    wrapper = undefined
    for (const id of started) expect(clearSpy).toHaveBeenCalledWith(id)
    const before = started.length
    emitter.emit('live-streaming-status', true) // no handler is left to start a counter
    expect(started).toHaveLength(before)
    setSpy.mockRestore()
    clearSpy.mockRestore()
  })

  it('reads the usage figures at start and every 30 s while signed in', async () => {
    signIn()
    await mountAt('/')
    expect(reads).toBe(1)
    expect(text('.llm-usage')).toBe('1.2K Token')
    expect(text('.tts-usage')).toBe('2.0 KB')

    tokensJson = '{"totalTokens":50,"ttsTokens":0}'
    vi.advanceTimersByTime(30_000)
    await settle()
    expect(reads).toBe(2)
    expect(text('.llm-usage')).toBe('50 Token')
    expect(text('.tts-usage')).toBe('0 B')

    // a missing file: LLM figure back to "0", speech figure kept
    tokensJson = '{"totalTokens":5000,"ttsTokens":4096}'
    vi.advanceTimersByTime(30_000)
    await settle()
    tokensJson = null
    vi.advanceTimersByTime(30_000)
    await settle()
    expect(reads).toBe(4)
    expect(text('.llm-usage')).toBe('0 Token')
    expect(text('.tts-usage')).toBe('4.0 KB')

    // a field missing counts as a failure too
    tokensJson = '{"totalTokens":7000}'
    vi.advanceTimersByTime(30_000)
    await settle()
    expect(text('.llm-usage')).toBe('0 Token')
  })

  it('does not read the usage file while signed out', async () => {
    await mountAt('/')
    vi.advanceTimersByTime(90_000)
    await settle()
    expect(reads).toBe(0)
    expect(text('.help-card')).toContain('0人工24小时无人值守')
    expect(text('.login-link')).toBe('登录')
  })

  it('refreshes the profile at mount and stores the nickname', async () => {
    signIn()
    localStorage.setItem('nickname', '旧名')
    profile = { status: 200, ok: true, data: { code: 0, data: {} } }
    await mountAt('/')
    expect(profileCalls).toBe(1)
    expect(localStorage.getItem('nickname')).toBe('')
    expect(text('.anchor-nickname')).toBe('无')
  })

  it('opening the account pop-over twice within 2 s refreshes the profile once', async () => {
    signIn()
    await mountAt('/')
    expect(profileCalls).toBe(1) // the refresh at mount
    const toggle = async (ms: number) => {
      await wrapper!.find('.account-anchor').trigger('click')
      vi.advanceTimersByTime(ms)
      await settle()
    }
    await toggle(400) // open
    expect(profileCalls).toBe(2)
    await toggle(400) // close
    await toggle(400) // open again, 800 ms after the first
    expect(profileCalls).toBe(2)
    await toggle(400) // close
    await toggle(1200) // open, more than 2 s after the last refresh
    expect(profileCalls).toBe(3)
  })

  it('on "token-expired" shows the signed-out state, opens the login dialog and warns', async () => {
    signIn()
    await mountAt('/')
    expect(document.querySelector('.account-anchor')).not.toBeNull()
    host.fire('token-expired', { message: '登录已过期，请重新登录', timestamp: new Date().toISOString() })
    await settle()
    expect(document.querySelector('.account-anchor')).toBeNull()
    expect(text('.login-link')).toBe('登录')
    expect(document.querySelector('.login-dialog')).not.toBeNull()
    expect(document.body.textContent).toContain('登录已过期，请重新登录')
  })

  it('"global-login-success" refreshes the account display from storage', async () => {
    await mountAt('/')
    expect(document.querySelector('.account-anchor')).toBeNull()
    signIn()
    host.fire('global-login-success')
    await settle()
    expect(text('.anchor-username')).toBe('13800138000')
    expect(text('.llm-usage')).toBe('1.2K Token')
  })

  it('started on "/proxyList" marks that menu item; the title follows a language switch', async () => {
    await mountAt('/proxyList')
    expect(wrapper!.find('.menu-item.active').attributes('data-key')).toBe('proxyList')
    expect(text('.page-title')).toBe('网络代理')
    setLocale('en')
    await nextTick()
    // the stored title is recomputed only by the selector's handler
    expect(text('.page-title')).toBe('网络代理')
    expect(text('.menu-item.active .menu-label')).toBe('Network Proxy')
  })

  it('the language selector switches the title and the labels, and closes a toast said in the old language', async () => {
    await mountAt('/')
    ElMessage.success('已断开直播间连接')
    await nextTick()
    expect(document.body.textContent).toContain('已断开直播间连接')
    const select = wrapper!.findComponent({ name: 'ElSelect' })
    select.vm.$emit('update:modelValue', 'en')
    await nextTick()
    expect(text('.page-title')).toBe('AI Live Room')
    expect(localStorage.getItem('locale')).toBe('en')
    await vi.waitFor(() => expect(document.body.textContent).not.toContain('已断开直播间连接'))
  })

  it.each([
    [1159, true],
    [1160, false],
  ])('at %i px wide the menu is collapsed: %s', async (width, collapsed) => {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: width })
    await mountAt('/')
    expect(wrapper!.find('.side-menu').classes('collapsed')).toBe(collapsed)
    expect(wrapper!.find('.brand-text').exists()).toBe(!collapsed)
    expect(wrapper!.find('.menu-label').exists()).toBe(!collapsed)
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: collapsed ? 1300 : 1000 })
    window.dispatchEvent(new Event('resize'))
    await nextTick()
    expect(wrapper!.find('.side-menu').classes('collapsed')).toBe(!collapsed)
  })

  it('sign-out removes only the token, after confirmation', async () => {
    signIn()
    localStorage.setItem('rememberedPhone', '13800138000')
    await mountAt('/')
    await wrapper!.find('.account-anchor').trigger('click')
    await settle()
    ;(document.querySelector('.logout-button') as HTMLElement).click()
    await settle()
    const ok = [...document.querySelectorAll('.el-message-box button')].find((b) => b.textContent?.includes('确定'))
    expect(ok).toBeTruthy()
    ;(ok as HTMLElement).click()
    await settle()
    expect(localStorage.getItem('token')).toBeNull()
    expect(localStorage.getItem('userName')).toBe('13800138000')
    expect(localStorage.getItem('nickname')).toBe('小鹿')
    expect(localStorage.getItem('rememberedPhone')).toBe('13800138000')
    expect(text('.login-link')).toBe('登录')
  })
})
