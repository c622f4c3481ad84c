import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { http, setPageSettingsForTest } from '@/host'
import { ProxyConfigHelper } from './ProxyConfigHelper'
import { ProxyService } from './ProxyService'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { record } from './testing/records'
import { fakeMediaCore, type FakeMediaCore } from './testing/mediaCore'

let host: FakeHost
let core: FakeMediaCore
const carried = () => host.calls.filter((c) => c.cmd === 'host:http.fetch').map((c) => c.args)
const answer = (url: string, status = 200, text = 'segment', headers: Record<string, string> = { 'content-type': 'video/mp2t' }) =>
  http.encodeBinaryReply({ url, status, ok: status >= 200 && status < 300, headers, rawHeaders: {} }, new TextEncoder().encode(text))

beforeEach(() => {
  localStorage.clear()
  host = installFakeHost({ 'host:http.fetch': (a) => answer(a.url) })
})
afterEach(() => {
  host.restore()
  vi.unstubAllGlobals()
})

// A stand-in for the player's request object: records how it was opened.
class FakeXhr extends EventTarget {
  readyState = 0
  opened: [string, string, boolean] | null = null
  open(method: string, url: string, async: boolean) {
    this.opened = [method, url, async]
    this.readyState = 1
  }
}

describe('active proxy', () => {
  it('is the first active record, else none', () => {
    expect(ProxyConfigHelper.getActiveProxyConfig()).toBeNull()
    ProxyService.saveProxies([record({ id: '1' }), record({ id: '2', isActive: true }), record({ id: '3', isActive: true })])
    expect(ProxyConfigHelper.getActiveProxyConfig()?.id).toBe('2')
  })

  it.each([
    ['no record', undefined, '未配置代理'],
    ['inactive', record(), '代理未激活'],
    ['active but offline', record({ isActive: true }), '代理状态异常'],
    ['active and online', record({ isActive: true, status: 'online', protocol: 'vmess', localPort: 18081 }), '代理已激活 (vmess://127.0.0.1:18081)'],
    ['without local port', record({ isActive: true, status: 'online', protocol: 'http', localPort: 0, port: 8080 }), '代理已激活 (http://127.0.0.1:8080)'],
  ])('status text: %s', (_n, r, text) => {
    expect(ProxyConfigHelper.getProxyStatusInfo(r)).toBe(text)
  })
})

describe('player hooks', () => {
  it('are empty without a record or its local port', () => {
    expect(ProxyConfigHelper.createHlsProxyConfig(null)).toEqual({})
    expect(ProxyConfigHelper.createHlsProxyConfig(record({ localPort: 0 }))).toEqual({})
    expect(ProxyConfigHelper.createFlvProxyConfig(undefined)).toEqual({})
  })

  it.each(['vmess', 'shadowsocks', 'http'])('the FLV fetch hook of a %s record goes through its local port', async (protocol) => {
    core = fakeMediaCore({ 'https://cdn.example/live/1.ts?sig=a': { headers: { 'content-type': 'video/mp2t' }, pieces: ['seg', 'ment'] } })
    Object.assign(host.handlers, core.handlers)
    const r = record({ protocol, localPort: 18090 })
    const res = await ProxyConfigHelper.createFlvProxyConfig(r).fetchSetup!('https://cdn.example/live/1.ts?sig=a', { method: 'get', headers: { Range: 'bytes=0-9' } })
    expect(res.status).toBe(200)
    expect(res.url).toBe('https://cdn.example/live/1.ts?sig=a')
    expect(res.headers.get('content-type')).toBe('video/mp2t')
    expect(await res.text()).toBe('segment')
    expect(core.opened).toEqual([{ url: 'https://cdn.example/live/1.ts?sig=a', proxyPort: 18090, headers: { range: 'bytes=0-9' } }])
    // hls.js would send the Request a fetch hook returns by itself: the HLS hooks carry through xhrSetup alone.
    expect(Object.keys(ProxyConfigHelper.createHlsProxyConfig(r))).toEqual(['xhrSetup'])
    expect(carried()).toEqual([]) // nothing as one whole reply
  })

  it('a carried body is read from the core only as its reader asks, and cancelling it closes the stream', async () => {
    core = fakeMediaCore({ 'http://cdn/live.flv': { pieces: ['FLV', 'a', 'b', 'c'], then: 'endless' } })
    Object.assign(host.handlers, core.handlers)
    const res = await ProxyConfigHelper.createFlvProxyConfig(record()).fetchSetup!('http://cdn/live.flv')
    const reader = res.body!.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('FLV')
    await new Promise((r) => setTimeout(r, 20))
    expect(core.reads.get(1)).toBe(1) // nothing read ahead
    await reader.cancel()
    expect(core.closed).toEqual([1])
  })

  it('passes a carried error status on and goes direct when the carried request fails', async () => {
    core = fakeMediaCore(
      { 'http://cdn/gone.flv': { status: 404, pieces: ['no'] }, 'http://cdn/empty.flv': { status: 204 } },
      (url) => (url.includes('down') ? 'the media stream failed: Connection refused' : null),
    )
    Object.assign(host.handlers, core.handlers)
    const direct = vi.fn(async () => new Response('direct'))
    vi.stubGlobal('fetch', direct)
    const hooks = ProxyConfigHelper.createFlvProxyConfig(record())
    expect((await hooks.fetchSetup!('http://cdn/gone.flv')).status).toBe(404)
    expect((await hooks.fetchSetup!('http://cdn/empty.flv')).status).toBe(204)
    expect(core.closed).toEqual([2]) // a body that cannot be had is not left open
    const init = { method: 'GET', headers: { a: 'b' }, mode: 'cors' as const }
    expect(await (await hooks.fetchSetup!('http://down/live.flv', init)).text()).toBe('direct')
    expect(direct).toHaveBeenCalledWith('http://down/live.flv', init)
  })

  it('xhrSetup opens the request on the carried answer with the media address as its own', async () => {
    core = fakeMediaCore({
      'https://cdn.example/a/index.m3u8': { url: 'https://cdn.example/b/index.m3u8', headers: { 'content-type': 'application/vnd.apple.mpegurl' }, pieces: ['#EXTM3U', '\n'] },
    })
    Object.assign(host.handlers, core.handlers)
    const xhr = new FakeXhr()
    await ProxyConfigHelper.createHlsProxyConfig(record({ localPort: 18091 })).xhrSetup!(xhr as any, 'https://cdn.example/a/index.m3u8')
    expect(core.opened[0]).toMatchObject({ url: 'https://cdn.example/a/index.m3u8', proxyPort: 18091 })
    expect(xhr.opened?.[0]).toBe('GET')
    expect(xhr.opened?.[1]).toMatch(/^blob:/)
    expect(xhr.opened?.[2]).toBe(true)
    expect((xhr as any).responseURL).toBe('https://cdn.example/b/index.m3u8') // after the redirect
    expect((xhr as any).status).toBe(0)
    xhr.readyState = 4
    expect((xhr as any).status).toBe(200)
  })

  it.each([
    ['cannot be opened', { then: { fail: 'x' } }, (u: string) => (u ? 'refused' : null)],
    ['fails on the way', { pieces: ['#EXT'], then: { fail: 'the media stream failed: reset' } }, () => null],
  ])('xhrSetup opens the media address itself when the carried request %s', async (_n, src, refuse) => {
    core = fakeMediaCore({ 'https://cdn.example/index.m3u8': src as any }, refuse)
    Object.assign(host.handlers, core.handlers)
    const xhr = new FakeXhr()
    await ProxyConfigHelper.createHlsProxyConfig(record()).xhrSetup!(xhr as any, 'https://cdn.example/index.m3u8')
    expect(xhr.opened).toEqual(['GET', 'https://cdn.example/index.m3u8', true])
  })
})

describe('availability check', () => {
  it('asks the echo service named in the settings, directly', async () => {
    setPageSettingsForTest({ proxy: { echo_host: 'echo.test:8080' } })
    expect(await ProxyConfigHelper.checkProxyAvailability(record({ localPort: 0 }))).toBe(false)
    expect(carried()).toEqual([])
    expect(await ProxyConfigHelper.checkProxyAvailability(record())).toBe(true)
    expect(carried()[0]).toEqual({ url: 'http://echo.test:8080/ip', method: 'GET', headers: { 'Proxy-Connection': 'keep-alive' }, responseType: 'text' })
    host.handlers['host:http.fetch'] = (a) => answer(a.url, 502)
    expect(await ProxyConfigHelper.checkProxyAvailability(record())).toBe(false)
    host.handlers['host:http.fetch'] = () => {
      throw 'down'
    }
    expect(await ProxyConfigHelper.checkProxyAvailability(record())).toBe(false)
  })
})
