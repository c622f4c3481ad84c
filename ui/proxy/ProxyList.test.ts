import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import ProxyList from './ProxyList.vue'
import { ProxyService, type TestProxyResult } from './ProxyService'
import { record } from './testing/records'
import { held, mountWith, settle, toasts } from './testing/mountPage'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { emitter } from '@/base/emitter'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'
import { setPageSettingsForTest } from '@/host'

let host: FakeHost
let w: VueWrapper<any> | undefined
let statusEvents: number
const onStatus = () => statusEvents++

const ok = (port: number, data: unknown = { code: 0, data: { ip: '127.0.0.12', country_name: 'Testland' } }): TestProxyResult => ({
  code: 200,
  msg: '查询ip成功',
  core: 'xray',
  http_port: port,
  pid: 7,
  data,
})

beforeEach(() => {
  localStorage.clear()
  reloadLocaleForTest()
  statusEvents = 0
  emitter.on('proxy-status-updated', onStatus)
  host = installFakeHost({
    cleanup_system_xray: () => null,
    check_multiple_proxy_status: (a) => a.ports.map((p: number) => [p, true]),
    test_proxy: (a) => ok(a.options.port || 20001),
  })
})
afterEach(() => {
  w?.unmount()
  w = undefined
  emitter.off('proxy-status-updated', onStatus)
  document.body.innerHTML = ''
  host.restore()
})

async function open() {
  w = mountWith(ProxyList)
  await settle()
  return w
}

const rows = () => [...document.querySelectorAll('.proxy-list__table .el-table__body-wrapper tbody tr')]
const names = () => rows().map((r) => r.querySelector('.proxy-list__name')?.textContent)
const rowOf = (name: string) => rows().find((r) => r.querySelector('.proxy-list__name')?.textContent === name)!
const cells = (name: string) => [...rowOf(name).querySelectorAll('td')].map((td) => td.textContent?.trim())
const click = async (el: Element | null | undefined, ms?: number) => {
  ;(el as HTMLElement).click()
  await settle(ms)
}
const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd)
const order = () => host.calls.map((c) => c.cmd).filter((c) => !c.startsWith('host:'))

describe('rows', () => {
  it('show each record with its tags, and the empty text without records', async () => {
    await open()
    expect(document.querySelector('.el-table__empty-text')?.textContent).toBe('无数据')
    w!.unmount()
    ProxyService.saveProxies([
      record({ id: '1', name: 'hk', protocol: 'vmess', url: 'vmess://abc', localPort: 18080, country: 'Testland', ip: '1.2.3.4', status: 'online', isActive: true }),
      record({ id: '2', name: 'sg', protocol: 'custom', localPort: 0 }),
    ])
    await open()
    expect(cells('hk').slice(0, 8)).toEqual(['hk使用中', 'VMess', 'vmess://abc', '18080', 'Testland', '1.2.3.4', '可用', '已开启'])
    expect(cells('sg').slice(0, 8)).toEqual(['sg', 'CUSTOM', 'vmess://x', '0', '', '', '不可用', '未开启'])
    expect(rowOf('hk').querySelector('.proxy-list__toggle')?.textContent?.trim()).toBe('关闭')
    expect(rowOf('sg').querySelector('.proxy-list__toggle')?.textContent?.trim()).toBe('开启')
    expect((rowOf('sg').querySelector('.proxy-list__open') as HTMLButtonElement).disabled).toBe(true)
    expect((rowOf('hk').querySelector('.proxy-list__open') as HTMLElement).title).toBe('打开浏览器(需要先开启代理)')
  })

  it('filter by protocol; https records appear only under "all"', async () => {
    ProxyService.saveProxies([
      record({ id: '1', name: 'a', protocol: 'vmess' }),
      record({ id: '2', name: 'b', protocol: 'https' }),
      record({ id: '3', name: 'c', protocol: 'http' }),
      record({ id: '4', name: 'd', protocol: 'shadowsocks' }),
    ])
    await open()
    const filters = [...document.querySelectorAll('.proxy-list__filter label')]
    expect(filters.map((f) => f.textContent?.trim())).toEqual(['全部', 'SOCKS5', 'HTTP', 'VMess', 'VLESS', 'Trojan', 'Shadowsocks'])
    const pick = async (label: string) => click(filters.find((f) => f.textContent?.trim() === label)!.querySelector('input'))
    expect(names()).toEqual(['a', 'b', 'c', 'd'])
    await pick('HTTP')
    expect(names()).toEqual(['c'])
    await pick('Shadowsocks')
    expect(names()).toEqual(['d'])
    await pick('SOCKS5')
    expect(names()).toEqual([])
    await pick('全部')
    expect(names()).toEqual(['a', 'b', 'c', 'd'])
  })

  it('mounting clears the mark of an active record whose core has gone', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', isActive: true, status: 'online', localPort: 18085 })])
    host.handlers.check_multiple_proxy_status = () => [[18085, false]]
    await open()
    expect(calls('check_multiple_proxy_status')[0].args).toEqual({ ports: [18085] })
    expect(cells('a').slice(6, 8)).toEqual(['可用', '未开启'])
  })

  it('reload on "proxy-status-updated" while mounted', async () => {
    await open()
    ProxyService.saveProxies([record({ name: 'late' })])
    emitter.emit('proxy-status-updated')
    await settle()
    expect(names()).toEqual(['late'])
  })
})

describe('delete', () => {
  it('asks with the record name and deletes the row it was asked for, also under a filter', async () => {
    ProxyService.saveProxies([
      record({ id: '1', name: 'v1', protocol: 'vmess' }),
      record({ id: '2', name: 'h1', protocol: 'http' }),
      record({ id: '3', name: 'v2', protocol: 'vmess' }),
    ])
    await open()
    await click([...document.querySelectorAll('.proxy-list__filter label')].find((f) => f.textContent?.trim() === 'VMess')!.querySelector('input'))
    expect(names()).toEqual(['v1', 'v2'])
    await click(rowOf('v2').querySelector('.proxy-list__delete'))
    const box = document.querySelector('.el-message-box')!
    expect(box.querySelector('.el-message-box__title')?.textContent?.trim()).toBe('提示')
    expect(box.querySelector('.el-message-box__message')?.textContent?.trim()).toBe('确定要删除代理: "v2"')
    const buttons = [...box.querySelectorAll('.el-message-box__btns button')].map((b) => b.textContent?.trim())
    expect(buttons).toEqual(['取消', '确定'])
    await click([...box.querySelectorAll('.el-message-box__btns button')].find((b) => b.textContent?.trim() === '取消'), 400)
    expect(ProxyService.getProxies().map((p) => p.id)).toEqual(['1', '2', '3'])
    await click(rowOf('v2').querySelector('.proxy-list__delete'))
    const box2 = [...document.querySelectorAll('.el-message-box')].at(-1)!
    await click([...box2.querySelectorAll('.el-message-box__btns button')].find((b) => b.textContent?.trim() === '确定'), 400)
    expect(ProxyService.getProxies().map((p) => p.id)).toEqual(['1', '2'])
    expect(names()).toEqual(['v1'])
    expect(toasts()).toContain('代理删除成功')
    expect(calls('cleanup_system_xray')).toHaveLength(0)
  })

  it('deleting the active record ends its core first', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'on', isActive: true, status: 'online' })])
    await open()
    await click(rowOf('on').querySelector('.proxy-list__delete'))
    await click([...document.querySelectorAll('.el-message-box__btns button')].find((b) => b.textContent?.trim() === '确定'), 400)
    expect(order().slice(-1)).toEqual(['cleanup_system_xray'])
    expect(ProxyService.getProxies()).toEqual([])
    expect(statusEvents).toBe(1)
  })
})

describe('forwarding', () => {
  it('enable: ends every core, then marks the record active only after the test answered 200', async () => {
    ProxyService.saveProxies([
      record({ id: '1', name: 'old', isActive: true, status: 'online', localPort: 18080 }),
      record({ id: '2', name: 'new', localPort: 0, ip: 'old-ip' }),
    ])
    const answer = held<TestProxyResult>()
    host.handlers.test_proxy = () => answer.promise
    await open()
    await click(rowOf('new').querySelector('.proxy-list__toggle'))
    expect(order().slice(-2)).toEqual(['cleanup_system_xray', 'test_proxy'])
    expect(calls('test_proxy')[0].args.options).toEqual({ channel: 'ads', timeout_secs: 20, port: 0, kill: false })
    // the previous record's core has been ended with the others: no record is marked while the test runs
    expect(ProxyService.getProxies().map((p) => p.isActive)).toEqual([false, false])
    expect(toasts()).toContain('正在测试代理...')
    // the channel is internal: no toast names it
    expect(toasts().join()).not.toContain('ads')
    expect(toasts()).not.toContain('代理转发已开启')
    answer.resolve(ok(34567))
    await settle()
    expect(ProxyService.getProxyById('2')).toMatchObject({ isActive: true, status: 'online', localPort: 34567, ip: '127.0.0.12', country: 'Testland' })
    expect(ProxyService.getProxyById('1')?.isActive).toBe(false)
    expect(cells('new').slice(3, 8)).toEqual(['34567', 'Testland', '127.0.0.12', '可用', '已开启'])
    expect(toasts()).toEqual(expect.arrayContaining(['代理测试成功', '代理转发已开启']))
    expect(statusEvents).toBe(2)
  })

  it.each([
    ['the exit-IP query failed', { code: 303, msg: '查询当前ip失败: timed out', http_port: 18080 }, '代理测试失败: 查询当前ip失败: timed out', 2],
    ['the core was not ready', { code: 6003, msg: 'xray核心启动超时，已清理相关进程', http_port: 18080 }, '代理测试失败: xray核心启动超时，已清理相关进程', 2],
    ['the call was refused', 'Shadowsocks链接格式错误', '代理测试失败: Shadowsocks链接格式错误', 1],
  ])('a failed test leaves the record inactive and offline: %s', async (_n, answer, text, sweeps) => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', status: 'online' })])
    host.handlers.test_proxy = () => {
      if (typeof answer === 'string') throw answer
      return answer
    }
    await open()
    await click(rowOf('a').querySelector('.proxy-list__toggle'))
    expect(ProxyService.getProxyById('1')).toMatchObject({ isActive: false, status: typeof answer === 'string' ? 'online' : 'offline' })
    expect(toasts()).toContain(text)
    expect(toasts()).not.toContain('代理转发已开启')
    expect(calls('cleanup_system_xray')).toHaveLength(sweeps)
  })

  it.each([
    ['en', { code: 303, msg: '查询当前ip失败: timed out' }, 'Proxy test failed: Could not get the exit IP: timed out'],
    ['en', { code: 6003, msg: 'xray核心启动超时，已清理相关进程' }, 'Proxy test failed: The xray core did not start in time; its processes were ended'],
    ['zh-TW', { code: 303, msg: '查询当前ip失败: timed out' }, '代理測試失敗: 查詢目前 IP 失敗: timed out'],
    ['en', { code: 303, msg: 'something else' }, 'Proxy test failed: something else'],
    ['zh-CN', { code: 303, msg: '查询当前ip失败: error decoding response body: expected a JSON value' }, '代理测试失败: 无法通过该代理连接IP查询服务'],
    ['en', { code: 303, msg: '查询当前ip失败: error decoding response body: expected a JSON value' }, 'Proxy test failed: The IP service could not be reached through the proxy'],
    ['zh-TW', { code: 303, msg: '查询当前ip失败: error decoding response body: expected a JSON value' }, '代理測試失敗: 無法透過此代理連線至IP查詢服務'],
    // refusals of the call: the core's fixed texts, with the values they carry
    ['en', 'xray不存在: /opt/t/resources/core/xray', 'Proxy test failed: The proxy core is missing: /opt/t/resources/core/xray'],
    ['zh-TW', 'xray不存在: /opt/t/resources/core/xray', '代理測試失敗: 找不到代理核心: /opt/t/resources/core/xray'],
    ['en', '端口 18080 仍被占用，无法启动xray', 'Proxy test failed: Port 18080 is still in use; the proxy core cannot start'],
    ['en', '启动xray失败 (重试后): Permission denied (os error 13) (原始错误: Permission denied (os error 13))', 'Proxy test failed: The proxy core could not be started: Permission denied (os error 13)'],
    ['en', '不支持的代理类型: ftp', 'Proxy test failed: Unsupported proxy kind: ftp'],
    ['en', 'SOCKS5代理格式错误: socks5://h', 'Proxy test failed: The SOCKS5 link is malformed'],
    ['zh-TW', 'Trojan链接格式错误', '代理測試失敗: Trojan連結格式錯誤'],
    ['en', 'VMess内容Base64解码失败', 'Proxy test failed: The Base64 content of the VMess link could not be decoded'],
    ['en', 'Shadowsocks解码失败', 'Proxy test failed: The content of the Shadowsocks link could not be decoded'],
    ['en', 'VLESS链接的用户ID不是UUID', 'Proxy test failed: The user ID of the VLESS link is not a UUID'],
    ['en', 'VMess链接的alterId超出范围 (0-65535): 70000', 'Proxy test failed: The alterId of the VMess link is out of range (0-65535): 70000'],
    ['en', '不支持的Shadowsocks加密方式: rc4', 'Proxy test failed: Unsupported Shadowsocks cipher: rc4'],
    ['en', 'Trojan链接缺少密码', 'Proxy test failed: The Trojan link has no password'],
    ['en', '代理链接缺少服务器地址或端口', 'Proxy test failed: The proxy link has no server address or port'],
    ['en', 'an unknown text', 'Proxy test failed: an unknown text'],
  ])('in %s the core failure text of a test is shown in that language (%j)', async (locale, answer, text) => {
    setLocale(locale)
    ProxyService.saveProxies([record({ id: '1', name: 'a' })])
    host.handlers.test_proxy = () => {
      if (typeof answer === 'string') throw answer
      return { http_port: 18080, ...answer }
    }
    await open()
    await click(rowOf('a').querySelector('.proxy-list__toggle'))
    expect(toasts()).toContain(text)
  })

  it('a test answer without exit members keeps the old address', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', ip: '9.9.9.9', country: 'Old' })])
    host.handlers.test_proxy = () => ok(18080, { unrelated: true })
    await open()
    await click(rowOf('a').querySelector('.proxy-list__toggle'))
    expect(ProxyService.getProxyById('1')).toMatchObject({ isActive: true, ip: '9.9.9.9', country: 'Old' })
  })

  it('disable: ends the cores and clears the mark', async () => {
    ProxyService.saveProxies([record({ id: '1', name: 'a', isActive: true, status: 'online' })])
    await open()
    await click(rowOf('a').querySelector('.proxy-list__toggle'))
    expect(order().slice(-1)).toEqual(['cleanup_system_xray'])
    expect(ProxyService.getProxyById('1')).toMatchObject({ isActive: false, status: 'online' })
    expect(cells('a')[7]).toBe('未开启')
    expect(toasts()).toContain('代理转发已关闭')
    expect(statusEvents).toBe(1)
  })

  it('open browser: a record without a local port is refused; a failing start shows the core text', async () => {
    setPageSettingsForTest({ proxy: { tiktok_home_url: 'https://tiktok.test/' } })
    ProxyService.saveProxies([record({ id: '1', name: 'a', isActive: true, localPort: 0 }), record({ id: '2', name: 'b', isActive: true, localPort: 18080 })])
    host.handlers.check_multiple_proxy_status = (a) => a.ports.map((p: number) => [p, true])
    await open()
    await click(rowOf('a').querySelector('.proxy-list__open'))
    expect(toasts()).toContain('该代理没有本地端口，请先测试代理')
    expect(calls('start_chrome_with_proxy')).toHaveLength(0)
    await click(rowOf('b').querySelector('.proxy-list__open'))
    expect(calls('start_chrome_with_proxy')[0].args).toEqual({ proxyPort: 18080, url: 'https://tiktok.test/' })
    expect(toasts()).toContain('启动浏览器失败: no handler for start_chrome_with_proxy')
  })
})

describe('saving from the dialog', () => {
  async function fillAndSave(name: string, url: string) {
    const set = (sel: string, v: string) => {
      const el = document.querySelector(`.proxy-edit [name="${sel}"]`) as HTMLInputElement
      el.value = v
      el.dispatchEvent(new Event('input'))
    }
    if (name) set('name', name)
    if (url) set('url', url)
    await settle()
    await click(document.querySelector('.proxy-edit .proxy-edit__save'), 300)
  }

  it('a new record is added, tested with kill and shown', async () => {
    await open()
    await click(document.querySelector('.proxy-list__add'))
    await fillAndSave('n1', 'http://h:3128')
    const [p] = ProxyService.getProxies()
    expect(p).toMatchObject({ name: 'n1', protocol: 'http', server: 'h', port: 3128, localPort: 18080, status: 'online', isActive: false })
    expect(calls('test_proxy')[0].args).toEqual({ proxy: 'http://h:3128', options: { channel: 'ads', timeout_secs: 20, port: 18080, kill: true } })
    expect(toasts()).toContain('代理添加成功')
    expect(names()).toEqual(['n1'])
    await settle(500)
    const overlay = document.querySelector('.proxy-edit')!.closest('.el-overlay') as HTMLElement
    expect(overlay.style.display).toBe('none')
  })

  it.each([
    ['zh-CN', { code: 303, msg: '查询当前ip失败: error decoding response body: expected a JSON value', http_port: 18080 }, '代理测试失败: 无法通过该代理连接IP查询服务', '代理已保存，但测试未通过', '代理添加成功'],
    ['en', '不支持的代理类型: hello world', 'Proxy test failed: Unsupported proxy kind: hello world', 'The proxy was saved, but its test failed', 'Proxy added'],
    ['zh-TW', { code: 6003, msg: 'xray核心启动超时，已清理相关进程', http_port: 18080 }, '代理測試失敗: xray核心啟動逾時，已結束相關的執行程式', '代理已儲存，但測試未通過', '代理新增成功'],
  ])('in %s a new record whose test fails is kept, and the host is told it failed', async (locale, answer, reason, saved, success) => {
    setLocale(locale)
    host.handlers.test_proxy = () => {
      if (typeof answer === 'string') throw answer
      return answer
    }
    await open()
    await click(document.querySelector('.proxy-list__add'))
    await fillAndSave('n1', 'http://h:3128')
    expect(ProxyService.getProxies()).toEqual([expect.objectContaining({ name: 'n1', status: 'offline' })])
    expect(toasts()).toEqual(expect.arrayContaining([reason, saved]))
    expect(toasts()).not.toContain(success)
  })

  it('an edited record whose test fails is kept with the "updated, but" wording', async () => {
    ProxyService.saveProxies([record({ id: '5', name: 'old', url: 'http://h:1', protocol: 'http', localPort: 0 })])
    host.handlers.test_proxy = () => ({ code: 303, msg: '查询当前ip失败: timed out', http_port: 20001 })
    await open()
    await click(rowOf('old').querySelector('.proxy-list__edit'))
    await fillAndSave('renamed', '')
    expect(ProxyService.getProxies()).toEqual([expect.objectContaining({ id: '5', name: 'renamed', status: 'offline' })])
    expect(toasts()).toEqual(expect.arrayContaining(['代理测试失败: 查询当前ip失败: timed out', '代理已更新，但测试未通过']))
    expect(toasts()).not.toContain('代理更新成功')
  })

  it('a second save while the first one is testing adds nothing', async () => {
    const answer = held<TestProxyResult>()
    host.handlers.test_proxy = () => answer.promise
    await open()
    await click(document.querySelector('.proxy-list__add'))
    await fillAndSave('n1', 'http://h:3128')
    await click(document.querySelector('.proxy-edit .proxy-edit__save'), 300)
    answer.resolve(ok(18080))
    await settle()
    expect(ProxyService.getProxies().map((p) => p.name)).toEqual(['n1'])
    expect(calls('test_proxy')).toHaveLength(1)
  })

  it('an edited record is updated and tested again', async () => {
    ProxyService.saveProxies([record({ id: '5', name: 'old', url: 'http://h:1', protocol: 'http', localPort: 0 })])
    await open()
    await click(rowOf('old').querySelector('.proxy-list__edit'))
    expect(document.querySelector('.proxy-edit .el-dialog__title')?.textContent).toBe('编辑代理')
    await fillAndSave('renamed', '')
    expect(ProxyService.getProxies()).toEqual([expect.objectContaining({ id: '5', name: 'renamed', localPort: 20001, status: 'online' })])
    expect(calls('test_proxy')[0].args.options).toMatchObject({ port: 0, kill: true })
    expect(toasts()).toContain('代理更新成功')
  })
})
