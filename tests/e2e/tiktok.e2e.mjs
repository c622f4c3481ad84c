// The TikTok connector's link in the real program: the core starts Debian's chromium on the room
// of a loopback live site, lists its tab, and the program's page opens its own websocket to the
// tab's DevTools address (as the connector does, with the page scheme's origin), enables the
// network domain, navigates, and receives the push frames that the tab's page gets from the site.
// A socket with any other origin is refused; the browser is ended through the core. Then the
// live-room page connects a room of that site as the host does, through the whole connector.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import http from 'node:http'
import { join } from 'node:path'
import { ROOT, useDisplayAndDriver, endSession, launch, makeHome, pageCall, waitFor, freePort, crashLines } from './harness.mjs'

const x = useDisplayAndDriver()
const require = createRequire(import.meta.url)
const peers = join(ROOT, 'tests', 'peers')
const { startLiveSite } = require(join(peers, 'tiktok', 'live_site.js'))
const { pushFrame, roomKinds } = require(join(peers, 'tiktok', 'frames.js'))
const WebSocket = require(join(peers, 'node_modules', 'ws'))

const CHROMIUM_PORT = 26338

function refusedWithOrigin(url, origin) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { origin })
    ws.on('open', () => {
      ws.close()
      resolve(false)
    })
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode))
    ws.on('error', () => resolve(true))
  })
}

test('the page reaches the tab over DevTools with its own origin and sees the site push frames', async () => {
  const frames = Array.from({ length: 400 }, (_, i) => pushFrame(roomKinds(` ${i}`)))
  const site = await startLiveSite({ frames, intervalMs: 100 })
  const room = site.url('/@peerhost/live')
  const home = makeHome({})
  const s = await launch(x.driver, home.env)
  const { browser } = s
  try {
    await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)

    // nothing listens on the proxy port: chromium reaches loopback sites without its proxy
    const started = await pageCall(browser, 'start_chrome_with_proxy', { proxyPort: await freePort(), url: room })
    assert.equal(started.ok, true, JSON.stringify(started))
    let tab = null
    await waitFor('the room tab in the DevTools list', async () => {
      const r = await pageCall(browser, 'get_chrome_pages', { debuggingPort: CHROMIUM_PORT })
      tab = r.ok ? r.v.find((p) => p.type === 'page' && p.url.includes('/@peerhost/live') && p.webSocketDebuggerUrl) : null
      return !!tab
    }, 60000)

    // another origin (a page shown in that browser, say) cannot open the tab's socket
    assert.notEqual(await refusedWithOrigin(tab.webSocketDebuggerUrl, 'http://127.0.0.1:9'), false)

    const got = await browser.executeAsync((url, room, done) => {
      const out = { opened: false, answers: {}, frames: [], created: null, error: null }
      const ws = new WebSocket(url)
      const limit = setTimeout(() => done(out), 30000)
      ws.onopen = () => {
        out.opened = true
        ws.send(JSON.stringify({ id: 1, method: 'Network.enable', params: { maxTotalBufferSize: 10000000, maxResourceBufferSize: 5000000 } }))
        ws.send(JSON.stringify({ id: 4, method: 'Page.navigate', params: { url: room } }))
        ws.send(JSON.stringify({ id: 999, method: 'Runtime.evaluate', params: { expression: 'Date.now()' } }))
      }
      ws.onerror = () => {
        out.error = 'socket error'
        clearTimeout(limit)
        done(out)
      }
      ws.onmessage = (ev) => {
        const m = JSON.parse(ev.data)
        if (m.id) out.answers[m.id] = m.error ? 'error' : 'ok'
        if (m.method === 'Network.webSocketCreated') out.created = m.params
        if (m.method === 'Network.webSocketFrameReceived') out.frames.push(m.params.response)
        if (out.frames.length >= 3 && out.answers[999]) {
          clearTimeout(limit)
          ws.close()
          done(out)
        }
      }
    }, tab.webSocketDebuggerUrl, room)
    assert.equal(got.error, null, JSON.stringify(got))
    assert.equal(got.opened, true)
    assert.deepEqual(got.answers, { 1: 'ok', 4: 'ok', 999: 'ok' })
    assert.ok(got.created, 'the tab opened the site push channel')
    assert.equal(got.created.timestamp, undefined, 'webSocketCreated carries no time')
    assert.ok(got.frames.length >= 3, JSON.stringify(got).slice(0, 400))
    const sent = new Set(frames.map((f) => f.toString('base64')))
    for (const f of got.frames) {
      assert.equal(f.opcode, 2)
      assert.ok(sent.has(f.payloadData), 'each frame arrives as the base64 of what the site sent')
    }

    const killed = await pageCall(browser, 'kill_chrome_processes', {})
    assert.equal(killed.ok, true, JSON.stringify(killed))
    await waitFor('the DevTools port gone', async () => {
      const r = await pageCall(browser, 'check_port_status', { port: CHROMIUM_PORT })
      return r.ok && String(r.v).includes('未被占用')
    }, 30000)
  } finally {
    try {
      await pageCall(browser, 'kill_chrome_processes', {})
    } catch {}
    await endSession(s)
    home.remove()
    await site.stop()
  }
})

// A stand-in for the proxy core's local port: the room site is on loopback, which chromium
// reaches without its proxy, so whatever comes here is refused.
function startProxyStandIn() {
  const srv = http.createServer((_req, res) => {
    res.writeHead(502)
    res.end()
  })
  srv.on('connect', (_req, sock) => sock.end('HTTP/1.1 502 Bad Gateway\r\n\r\n'))
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ port: srv.address().port, close: () => srv.close() })))
}

const bodyText = (browser) => browser.execute(() => document.body.innerText)

test('the live-room page connects a TikTok room: browser started, room read, items listed, reconnected after the browser ends', async () => {
  const frames = Array.from({ length: 2000 }, (_, i) => pushFrame(roomKinds(` #${i}`)))
  const site = await startLiveSite({ frames, intervalMs: 250 })
  const proxy = await startProxyStandIn()
  const room = site.url('/@peerhost/live')
  const home = makeHome({ page: { connectors: { tiktok_domain: '127.0.0.1' } } })
  const s = await launch(x.driver, home.env)
  const { browser } = s
  try {
    await waitFor('the live-room page', () => browser.execute(() => !!document.querySelector('.live-room__address input')), 60000)
    await browser.execute((port) => {
      localStorage.setItem('proxyList', JSON.stringify([{
        id: '1', name: 'stand-in', protocol: 'http', server: '127.0.0.1', port, username: '', password: '', url: `http://127.0.0.1:${port}`,
        localPort: port, status: 'online', isActive: true, ip: '', country: '',
      }]))
    }, proxy.port)
    const input = await browser.$('.live-room__address input')
    await input.setValue(room)
    await browser.keys('Enter')

    await waitFor('the room read from the page', async () => (await bodyText(browser)).includes('成功获取直播间信息: Peer Host'), 90000)
    await waitFor('chat and member items in the list', async () => {
      const list = await browser.execute(() => document.getElementById('liveMsg')?.innerText ?? '')
      return list.includes('Alice') && list.includes('hello #') && list.includes('Dave')
    }, 30000)
    const ports = await pageCall(browser, 'check_port_status', { port: 26338 })
    assert.match(String(ports.v), /被占用且可连接/)

    // the browser ends: the connector reconnects by its rule, starting a browser again
    const killed = await pageCall(browser, 'kill_chrome_processes', {})
    assert.equal(killed.ok, true, JSON.stringify(killed))
    const before = site.pushes.length
    await waitFor('a new push channel after the reconnection', () => site.pushes.length > before, 90000)
    await waitFor('items flowing again', async () => {
      const list = await browser.execute(() => document.getElementById('liveMsg')?.innerText ?? '')
      const n = (list.match(/hello #/g) || []).length
      return n > 0
    }, 30000)

    // the host disconnects: nothing reconnects after that
    await (await browser.$('.live-room__connect')).click()
    await pageCall(browser, 'kill_chrome_processes', {})
    const after = site.pushes.length
    await new Promise((r) => setTimeout(r, 12000))
    assert.equal(site.pushes.length, after, 'no attempt after the host disconnected')
    assert.deepEqual(crashLines(s), [])
  } finally {
    try {
      await pageCall(browser, 'kill_chrome_processes', {})
    } catch {}
    await endSession(s)
    home.remove()
    proxy.close()
    await site.stop()
  }
})
