import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ProxyService, STORAGE_KEY, exitInfo } from './ProxyService'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { record } from './testing/records'

const b64 = (s: string) => Buffer.from(s, 'utf8').toString('base64')
const vmess = (j: unknown) => 'vmess://' + b64(JSON.stringify(j))

let host: FakeHost
beforeEach(() => {
  localStorage.clear()
  host = installFakeHost()
})
afterEach(() => host.restore())

describe('display parse', () => {
  const cases: [string, string, ReturnType<typeof ProxyService.parseProxyUrl>][] = [
    ['vmess', vmess({ add: 'v.example', port: 8443, id: 'uuid-1' }), { protocol: 'vmess', server: 'v.example', port: 8443, username: 'uuid-1', password: '' }],
    ['vmess port as string stays a string', vmess({ add: 'h', port: '443', id: 'u' }), { protocol: 'vmess', server: 'h', port: '443', username: 'u', password: '' }],
    ['vmess without add, port and id', vmess({}), { protocol: 'vmess', server: '', port: 443, username: '', password: '' }],
    ['vmess base64 without its padding', 'vmess://' + b64(JSON.stringify({ add: 'h', port: 1 })).replace(/=+$/, ''), { protocol: 'vmess', server: 'h', port: 1, username: '', password: '' }],
    ['vmess with a non-ASCII name', vmess({ add: 'h', port: 2, ps: '香港节点' }), { protocol: 'vmess', server: 'h', port: 2, username: '', password: '' }],
    ['vmess not base64', 'vmess://%%%', null],
    ['vmess not JSON', 'vmess://' + b64('not json'), null],
    ['ss plain form, percent-decoded', 'ss://aes-128-gcm:p%40ss@10.0.0.1:8388', { protocol: 'shadowsocks', server: '10.0.0.1', port: 8388, username: 'aes-128-gcm', password: 'p@ss' }],
    ['ss base64 user information', `ss://${b64('aes-256-gcm:secret')}@s.example:8389#name`, { protocol: 'shadowsocks', server: 's.example', port: 8389, username: 'aes-256-gcm', password: 'secret' }],
    ['ss decoded information with two colons keeps the second piece only', `ss://${b64('aes-256-gcm:pa:ss')}@h:1`, { protocol: 'shadowsocks', server: 'h', port: 1, username: 'aes-256-gcm', password: 'pa' }],
    ['ss raw text split at colons', 'ss://m!x:@h:2', { protocol: 'shadowsocks', server: 'h', port: 2, username: 'm!x', password: '' }],
    ['ss without port', `ss://${b64('m:p')}@h`, { protocol: 'shadowsocks', server: 'h', port: NaN, username: 'm', password: 'p' }],
    ['socks5 with user', 'socks5://us%20er:p%3Ass@127.0.0.1:1080', { protocol: 'socks5', server: '127.0.0.1', port: 1080, username: 'us er', password: 'p:ss' }],
    ['scheme in upper case', 'TROJAN://pw@t.example:443?sni=x', { protocol: 'trojan', server: 't.example', port: 443, username: 'pw', password: '' }],
    ['http without port', 'http://proxy.example', { protocol: 'http', server: 'proxy.example', port: NaN, username: '', password: '' }],
    ['vless', 'vless://id-1@v.example:443?type=ws', { protocol: 'vless', server: 'v.example', port: 443, username: 'id-1', password: '' }],
    ['colon form cannot be parsed', 'socks5://127.0.0.1:1080:user:pass', null],
    ['not a link', 'hello', null],
  ]
  it.each(cases)('%s', (_n, link, want) => {
    expect(ProxyService.parseProxyUrl(link)).toEqual(want)
  })

  it('base64 check: alphabet, padding and the decoder', () => {
    expect(ProxyService.isValidBase64('YWJj')).toBe(true)
    expect(ProxyService.isValidBase64('YWI=')).toBe(true)
    expect(ProxyService.isValidBase64('YW-j')).toBe(false)
    expect(ProxyService.isValidBase64('Y===')).toBe(false)
    expect(ProxyService.isValidBase64('YWJjZ')).toBe(false) // the decoder refuses a length of 4n+1
  })
})

describe('records in storage', () => {
  it('an empty storage has no records and no active one', () => {
    expect(ProxyService.getProxies()).toEqual([])
    expect(ProxyService.getActiveProxy()).toBeUndefined()
  })

  it('add gives id, offline and inactive; update merges; delete removes; misses are false', () => {
    vi.useFakeTimers({ now: 1_700_000_000_123 })
    try {
      const { id: _i, status: _s, isActive: _a, ...fields } = record()
      const r = ProxyService.addProxy({ ...fields, status: 'online', isActive: true } as any)
      expect(r).toMatchObject({ id: '1700000000123', status: 'offline', isActive: false, name: 'a' })
      expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toEqual([r])
      expect(ProxyService.updateProxy(r.id, { name: 'b', localPort: 0 })).toBe(true)
      expect(ProxyService.getProxyById(r.id)).toMatchObject({ name: 'b', localPort: 0, server: 'h' })
      expect(ProxyService.updateProxy('none', { name: 'c' })).toBe(false)
      expect(ProxyService.deleteProxy('none')).toBe(false)
      expect(ProxyService.deleteProxy(r.id)).toBe(true)
      expect(ProxyService.getProxies()).toEqual([])
    } finally {
      vi.useRealTimers()
    }
  })

  it('the active mark goes to exactly one record; an unknown id leaves none', () => {
    ProxyService.saveProxies([record({ id: '1', isActive: true }), record({ id: '2' }), record({ id: '3', isActive: true })])
    ProxyService.setActiveProxy('2')
    expect(ProxyService.getProxies().map((p) => p.isActive)).toEqual([false, true, false])
    expect(ProxyService.getActiveProxy()?.id).toBe('2')
    ProxyService.setActiveProxy('9')
    expect(ProxyService.getProxies().some((p) => p.isActive)).toBe(false)
  })

  it('validation lists its errors in order', () => {
    expect(ProxyService.validateProxy({ name: ' ', protocol: '', server: '', port: 0 }).errors).toEqual([
      '代理名称不能为空',
      '请选择协议类型',
      '服务器地址不能为空',
      '端口号必须在1-65535之间',
    ])
    expect(ProxyService.validateProxy({ name: 'n', protocol: 'http', server: 's', port: 65536 }).errors).toEqual(['端口号必须在1-65535之间'])
    expect(ProxyService.validateProxy({ name: 'n', protocol: 'http', server: 's', port: 1 })).toEqual({ valid: true, errors: [] })
  })

  it('generated links use the colon form', () => {
    expect(ProxyService.generateProxyUrl('socks5', 'h', 1080, 'u', 'p')).toBe('socks5://h:1080:u:p')
    expect(ProxyService.generateProxyUrl('http', 'h', 8080, 'u')).toBe('http://h:8080')
  })
})

describe('core calls', () => {
  it.each([
    ['local port 0', record({ localPort: 0 }), 0],
    ['local port missing', { url: 'vmess://x' } as any, 0],
    ['local port set', record({ localPort: 18080 }), 18080],
  ])('test of a record with %s', async (_n, r, port) => {
    host.handlers.test_proxy = () => ({ code: 200, msg: '查询ip成功', http_port: 1 })
    await ProxyService.testProxy(r)
    expect(host.calls.at(-1)).toEqual({
      cmd: 'test_proxy',
      args: { proxy: 'vmess://x', options: { channel: 'ads', timeout_secs: 20, port, kill: true } },
    })
  })

  it('a rejected test passes on; a batch turns it into code 500', async () => {
    host.handlers.test_proxy = (a) => {
      if (a.proxy === 'bad') throw 'xray不存在: /x'
      return { code: 200, msg: 'ok' }
    }
    await expect(ProxyService.testProxy(record({ url: 'bad' }), 'ipinfo', false)).rejects.toBe('xray不存在: /x')
    expect(host.calls[0].args.options).toMatchObject({ channel: 'ipinfo', kill: false })
    const m = await ProxyService.batchTestProxies([record({ id: 'a', url: 'bad' }), record({ id: 'b' })])
    expect(m.get('a')).toEqual({ code: 500, msg: '测试失败', data: null })
    expect(m.get('b')).toEqual({ code: 200, msg: 'ok' })
  })

  it('clean-up and probe wrappers swallow rejections', async () => {
    host.handlers.cleanup_system_xray = () => {
      throw '执行tasklist失败: x'
    }
    await expect(ProxyService.cleanupSystemXray()).resolves.toBeUndefined()
    await expect(ProxyService.cleanupAllXrayProcesses()).resolves.toBeUndefined() // no handler: rejected
    expect(await ProxyService.checkProxyActualStatus(1)).toBe(false)
    expect(await ProxyService.checkMultipleProxyStatus([1])).toEqual(new Map())
    host.handlers.check_multiple_proxy_status = (a) => a.ports.map((p: number) => [p, p === 2])
    expect(await ProxyService.checkMultipleProxyStatus([1, 2])).toEqual(new Map([[1, false], [2, true]]))
  })
})

describe('status sync', () => {
  const probes = () => host.calls.filter((c) => c.cmd === 'check_multiple_proxy_status')

  it('sends no probe without an active record with a local port', async () => {
    ProxyService.saveProxies([record({ id: '1' }), record({ id: '2', isActive: true, localPort: 0 })])
    await ProxyService.syncProxyActualStatus()
    expect(probes()).toEqual([])
  })

  it('clears the mark of a record whose core has gone and keeps its status', async () => {
    ProxyService.saveProxies([
      record({ id: '1', isActive: true, localPort: 18080, status: 'online' }),
      record({ id: '2', isActive: true, localPort: 18081, status: 'online' }),
      record({ id: '3', localPort: 18082 }),
    ])
    host.handlers.check_multiple_proxy_status = () => [[18080, false], [18081, true]]
    await ProxyService.syncProxyActualStatus()
    expect(probes()[0].args).toEqual({ ports: [18080, 18081] })
    expect(ProxyService.getProxies().map((p) => [p.isActive, p.status])).toEqual([
      [false, 'online'],
      [true, 'online'],
      [false, 'offline'],
    ])
  })

  it('a failed probe call marks every active record dead', async () => {
    ProxyService.saveProxies([record({ id: '1', isActive: true }), record({ id: '2', isActive: true, localPort: 1 })])
    host.handlers.check_multiple_proxy_status = () => {
      throw 'down'
    }
    await ProxyService.syncProxyActualStatus()
    expect(ProxyService.getProxies().map((p) => p.isActive)).toEqual([false, false])
  })

  it('stores nothing when every active core is alive', async () => {
    const text = JSON.stringify([record({ isActive: true })])
    localStorage.setItem(STORAGE_KEY, text)
    host.handlers.check_multiple_proxy_status = () => [[18080, true]]
    const spy = vi.spyOn(Storage.prototype, 'setItem')
    try {
      await ProxyService.syncProxyActualStatus()
      expect(spy).not.toHaveBeenCalled()
    } finally {
      spy.mockRestore()
    }
  })
})

describe('exit information of a test answer', () => {
  it.each([
    ['top level', { ip: '1.1.1.1', country: 'TL' }, { ip: '1.1.1.1', country: 'TL' }],
    ['ads service', { code: 0, data: { ip: '2.2.2.2', country_name: 'Testland' } }, { ip: '2.2.2.2', country: 'Testland' }],
    ['client-info service', { data: { clientip: '3.3.3.3', ip_data: { country: 'X' } } }, { ip: '3.3.3.3', country: 'X' }],
    ['country name only', { data: { ip_data: { country_name: 'Y' } } }, { ip: undefined, country: 'Y' }],
    ['no members', { other: 1 }, { ip: undefined, country: undefined }],
    ['no data', undefined, {}],
  ])('%s', (_n, data, want) => {
    expect(exitInfo(data)).toEqual(want)
  })
})
