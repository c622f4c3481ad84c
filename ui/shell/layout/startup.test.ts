// The frame at start: it mounts and sends "frontend-ready" without waiting for the home page or
// for its own widgets' chunks, and builds nothing of the language list or the login dialog before
// they are asked for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import ElementPlus from 'element-plus'
import { reloadLocaleForTest } from '@/base/i18n'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { createShellServices, SHELL_SERVICES } from '../services'

// The home page's module, and the modules of the frame's own later widgets, arrive only when a
// test lets them.
const { homePage, widgets } = vi.hoisted(() => {
  const gate = () => {
    let release!: () => void
    const arrived = new Promise<void>((r) => (release = r))
    return { arrived, release: () => release() }
  }
  return { homePage: gate(), widgets: gate() }
})
vi.mock('@/live/room/LiveRoom.vue', async () => {
  await homePage.arrived
  const { defineComponent: define, h: render } = await import('vue')
  return { __esModule: true, default: define({ name: 'Halvern', render: () => render('div', { class: 'home-page' }, 'home') }) }
})
vi.mock('./LocaleSelect.vue', async (original) => {
  await widgets.arrived
  return { __esModule: true, ...(await original<object>()) }
})
vi.mock('./Hint.vue', async (original) => {
  await widgets.arrived
  return { __esModule: true, ...(await original<object>()) }
})
const releaseAll = () => {
  homePage.release()
  widgets.release()
}

const { routes } = await import('../router')

describe('the frame at start', () => {
  let host: FakeHost
  let wrapper: VueWrapper | undefined

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    localStorage.clear()
    reloadLocaleForTest()
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1400 })
    host = installFakeHost()
  })

  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
    host.restore()
    vi.useRealTimers()
  })

  async function mountAt(path: string) {
    const router = createRouter({ history: createMemoryHistory(), routes })
    await router.push(path)
    await router.isReady()
    const Root = defineComponent({ render: () => h(RouterView) })
    wrapper = mount(Root, {
      global: {
        plugins: [router, ElementPlus],
        stubs: { transition: false },
        provide: { [SHELL_SERVICES as symbol]: createShellServices() },
      },
      attachTo: document.body,
    })
    await flushPromises()
    return wrapper
  }

  // Runs first: no module behind a gate has arrived yet.
  it('mounts and sends "frontend-ready" after 500 ms while the home page and its widgets still load; they show when they arrive', async () => {
    await mountAt('/')
    expect(document.querySelector('.layout')).not.toBeNull()
    expect(document.querySelector('.page-title')?.textContent).toBe('AI直播间')
    expect(document.querySelectorAll('.menu-item .menu-icon svg')).toHaveLength(5)
    expect(document.querySelector('.locale-select')).not.toBeNull() // its placeholder
    expect(wrapper!.findComponent({ name: 'ElSelect' }).exists()).toBe(false)
    expect(wrapper!.findAllComponents({ name: 'ElTooltip' })).toHaveLength(0)
    expect(document.querySelector('.home-page')).toBeNull()
    vi.advanceTimersByTime(500)
    await flushPromises()
    expect(host.emitted('frontend-ready')).toEqual([null])

    releaseAll()
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(document.querySelector('.home-page')?.textContent).toBe('home')
    expect(wrapper!.findComponent({ name: 'ElSelect' }).exists()).toBe(true)
    expect(wrapper!.findAllComponents({ name: 'Hint' })).toHaveLength(5) // the menu's
    expect(document.querySelectorAll('.menu-item .menu-icon svg')).toHaveLength(5)
  })

  it('builds the language list when the select is first opened, with the three languages', async () => {
    releaseAll()
    await mountAt('/')
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(document.querySelector('.el-select-dropdown')).toBeNull()
    expect(document.querySelectorAll('.el-select-dropdown__item')).toHaveLength(0)
    await wrapper!.find('.locale-select .el-select__wrapper').trigger('click')
    await flushPromises()
    const items = [...document.querySelectorAll('.el-select-dropdown__item')].map((e) => e.textContent?.trim())
    expect(items).toEqual(['简体中文', '繁體中文', 'English'])
  })

  it('creates the login dialog when it is first asked for, and keeps it', async () => {
    releaseAll()
    await mountAt('/')
    expect(wrapper!.findComponent({ name: 'LoginDialog' }).exists()).toBe(false)
    await wrapper!.find('.login-link').trigger('click')
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(wrapper!.findComponent({ name: 'LoginDialog' }).exists()).toBe(true)
    expect(document.querySelector('.login-dialog')).not.toBeNull()
  })
})
