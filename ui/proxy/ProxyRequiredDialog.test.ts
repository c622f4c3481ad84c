import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import ProxyRequiredDialog from './ProxyRequiredDialog.vue'
import { ProxyService, type TestProxyResult } from './ProxyService'
import { record } from './testing/records'
import { mountWith, settle, toasts } from './testing/mountPage'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { emitter } from '@/base/emitter'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'

let host: FakeHost
let w: VueWrapper<any> | undefined
let statusEvents: number
const onStatus = () => statusEvents++

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  statusEvents = 0
  emitter.on('proxy-status-updated', onStatus)
  host = installFakeHost({
    cleanup_system_xray: () => null,
    test_proxy: (a): TestProxyResult => ({ code: 200, msg: '查询ip成功', http_port: a.options.port || 20002, data: { data: { clientip: '127.0.0.13', ip_data: { country: 'Testland' } } } }),
  })
})
afterEach(() => {
  w?.unmount()
  w = undefined
  emitter.off('proxy-status-updated', onStatus)
  document.body.innerHTML = ''
  host.restore()
})

async function open(props: Record<string, unknown> = {}) {
  w = mountWith(ProxyRequiredDialog, { modelValue: true, targetUrl: 'https://www.tiktok.com/@x/live', ...props })
  await settle()
  return w
}

const dialog = () => document.querySelector('.proxy-required')!
const rowOf = (name: string) => [...dialog().querySelectorAll('.proxy-required__row')].find((r) => r.querySelector('.proxy-required__name')?.textContent === name)!
const texts = (name: string) => [...rowOf(name).querySelectorAll('.el-tag, button')].map((e) => e.textContent?.trim())
const click = async (el: Element | null | undefined) => {
  ;(el as HTMLElement).click()
  await settle()
}
const order = () => host.calls.map((c) => c.cmd).filter((c) => !c.startsWith('host:'))
const continueButton = () => dialog().querySelector('.proxy-required__continue') as HTMLButtonElement

describe('rows and continue', () => {
  it('show each record with the actions it allows', async () => {
    ProxyService.saveProxies([
      record({ id: '1', name: 'on', status: 'online', isActive: true }),
      record({ id: '2', name: 'ready', status: 'online' }),
      record({ id: '3', name: 'down', status: 'offline' }),
    ])
    await open()
    expect(dialog().querySelector('.el-dialog__title')?.textContent).toBe('TikTok 需要代理访问')
    expect(dialog().textContent).toContain('检测到 TikTok 链接')
    expect(dialog().textContent).toContain('当前代理状态')
    expect(texts('on')).toEqual(['可用', '使用中', '关闭', '测试'])
    expect(texts('ready')).toEqual(['可用', '开启', '测试'])
    expect(texts('down')).toEqual(['不可用', '测试'])
    expect(continueButton().disabled).toBe(false)
  })

  it('continue stays disabled while the only active record is offline', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', status: 'offline', isActive: true })])
    await open()
    expect(continueButton().disabled).toBe(true)
  })

  it('continue with a usable record emits true and closes; manage opens the manager and closes', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', status: 'online', isActive: true })])
    await open()
    await click(continueButton())
    expect(w!.emitted('continue')).toEqual([[true]])
    expect(w!.emitted('update:modelValue')).toEqual([[false]])
    await click(dialog().querySelector('.proxy-required__manage'))
    expect(w!.emitted('open-proxy-manager')).toHaveLength(1)
    expect(w!.emitted('update:modelValue')).toEqual([[false], [false]])
  })

  it('reads the records again when shown', async () => {
    await open({ modelValue: false })
    ProxyService.saveProxies([record({ id: '1', name: 'later', status: 'online' })])
    await w!.setProps({ modelValue: true })
    await settle()
    expect(texts('later')).toEqual(['可用', '开启', '测试'])
  })
})

describe('actions', () => {
  it('enable ends the previous record core first and makes only this one active', async () => {
    ProxyService.saveProxies([
      record({ id: '1', name: 'old', status: 'online', isActive: true, localPort: 18080 }),
      record({ id: '2', name: 'new', status: 'online', localPort: 0 }),
    ])
    await open()
    await click(rowOf('new').querySelector('.proxy-required__enable'))
    expect(order()).toEqual(['cleanup_system_xray', 'test_proxy'])
    expect(host.calls.find((c) => c.cmd === 'test_proxy')!.args.options).toMatchObject({ port: 0, kill: false })
    expect(ProxyService.getProxies().map((p) => [p.id, p.isActive])).toEqual([['1', false], ['2', true]])
    expect(ProxyService.getProxyById('2')).toMatchObject({ status: 'online', localPort: 20002, ip: '127.0.0.13', country: 'Testland' })
    expect(toasts()).toEqual(expect.arrayContaining(['正在开启代理...', '代理开启成功']))
    expect(statusEvents).toBe(1)
    expect(texts('new')).toEqual(['可用', '使用中', '关闭', '测试'])
  })

  it('a failed enable leaves the record inactive and ends the core the test left', async () => {
    ProxyService.saveProxies([record({ id: '2', name: 'new', status: 'online' })])
    host.handlers.test_proxy = () => ({ code: 303, msg: '查询当前ip失败: refused', http_port: 18080 })
    await open()
    await click(rowOf('new').querySelector('.proxy-required__enable'))
    expect(order()).toEqual(['cleanup_system_xray', 'test_proxy', 'cleanup_system_xray'])
    expect(ProxyService.getProxyById('2')?.isActive).toBe(false)
    expect(toasts()).toContain('代理开启失败: 查询当前ip失败: refused')
    expect(continueButton().disabled).toBe(true)
  })

  it('in English the core failure texts of enable and test are shown in English', async () => {
    setLocale('en')
    ProxyService.saveProxies([record({ id: '2', name: 'new', status: 'online' })])
    host.handlers.test_proxy = () => ({ code: 303, msg: '查询当前ip失败: refused', http_port: 18080 })
    await open()
    await click(rowOf('new').querySelector('.proxy-required__enable'))
    expect(toasts()).toContain('Could not turn the proxy on: Could not get the exit IP: refused')
    host.handlers.test_proxy = () => ({ code: 6003, msg: 'xray核心启动超时，已清理相关进程', http_port: 18080 })
    await click(rowOf('new').querySelector('.proxy-required__test'))
    expect(toasts()).toContain('Proxy test failed: The xray core did not start in time; its processes were ended')
  })

  it('a refused enable or test shows the core\'s reason in the page\'s language', async () => {
    setLocale('en')
    ProxyService.saveProxies([record({ id: '2', name: 'new', status: 'online' })])
    host.handlers.test_proxy = () => {
      throw 'xray不存在: /opt/t/resources/core/xray'
    }
    await open()
    await click(rowOf('new').querySelector('.proxy-required__enable'))
    expect(toasts()).toContain('Could not turn the proxy on: The proxy core is missing: /opt/t/resources/core/xray')
    host.handlers.test_proxy = () => {
      throw 'VMess配置JSON解析失败'
    }
    await click(rowOf('new').querySelector('.proxy-required__test'))
    expect(toasts()).toContain('Proxy test failed: The JSON settings of the VMess link could not be read')
  })

  it('disable ends the cores and clears the mark', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'on', status: 'online', isActive: true })])
    await open()
    await click(rowOf('on').querySelector('.proxy-required__disable'))
    expect(order()).toEqual(['cleanup_system_xray'])
    expect(ProxyService.getProxyById('1')?.isActive).toBe(false)
    expect(toasts()).toContain('代理已关闭')
    expect(statusEvents).toBe(1)
  })

  it('a test writes the answer, an empty address when it has none, and emits nothing', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', ip: '9.9.9.9', country: 'Old', localPort: 18080 })])
    host.handlers.test_proxy = () => ({ code: 200, msg: '查询ip成功', http_port: 18080, data: { other: 1 } })
    await open()
    await click(rowOf('a').querySelector('.proxy-required__test'))
    expect(host.calls.find((c) => c.cmd === 'test_proxy')!.args.options).toMatchObject({ kill: true })
    expect(ProxyService.getProxyById('1')).toMatchObject({ status: 'online', ip: '', country: '', isActive: false })
    expect(toasts()).toEqual(expect.arrayContaining(['正在测试代理...', '代理测试成功']))
    host.handlers.test_proxy = () => ({ code: 6003, msg: 'xray核心启动超时，已清理相关进程' })
    await click(rowOf('a').querySelector('.proxy-required__test'))
    expect(ProxyService.getProxyById('1')?.status).toBe('offline')
    expect(toasts()).toContain('代理测试失败: xray核心启动超时，已清理相关进程')
    expect(statusEvents).toBe(0)
  })
})
