// The TikTok connector's link in the real program, over the real stack: the site's room is reached
// by its name (www.tiktok.test) through the active proxy, the program's own core (Debian's v2ray)
// on the record's local port, in front of a VMess server that alone maps the name to the loopback
// site (tiktok_rig.mjs). The core starts Debian's chromium on the room behind that port, lists its
// tab, and the program's page opens its own websocket to the tab's DevTools address (as the
// connector does, with the page scheme's origin), enables the network domain, navigates, and
// receives the push frames that the tab's page gets from the site's push channel. A socket with
// any other origin is refused; the browser is ended through the core, and a chromium of the
// test's own, outside the program's profiles, lives on. Then the live-room page connects the room
// as the host does, through the whole connector: the room's record, items and statistics, the
// room's FLV stream in the page's player (its address taken from the tab's traffic, made https,
// carried by the core through the proxy), a reconnection after the browser ends, and the end of the
// rule after five failed tries.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, BUILD, useDisplayAndDriver, endSession, launch, makeHome, pageCall, waitFor, sleep, crashLines } from './harness.mjs'
import { startTiktokPeers, proxyRecord, enableOnList, coreExecutables, pushFrame, roomKinds, SITE_NAME, STREAM_NAME, LIMIT } from './tiktok_rig.mjs'
import { assertPlaysFor } from './flv_picture.mjs'

const x = useDisplayAndDriver()
const require = createRequire(import.meta.url)
const WebSocket = require(join(ROOT, 'tests', 'peers', 'node_modules', 'ws'))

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

/** The program in a fresh home pointed at the peers, with the peers' record stored (not enabled). */
async function withProgram(peers, fn) {
  const home = makeHome(peers.settings())
  // The core beside the program (resources/core/xray) carries the record; its files go to TMPDIR.
  const s = await launch(x.driver, { ...home.env, ...peers.env, TMPDIR: home.dir })
  const { browser } = s
  try {
    await waitFor('the live-room page', () => browser.execute(() => !!document.querySelector('.live-room__address input')), LIMIT)
    const record = await proxyRecord(peers)
    await browser.execute((r) => localStorage.setItem('proxyList', JSON.stringify([r])), record)
    await fn(s)
    assert.deepEqual(crashLines(s), [])
  } finally {
    try {
      await pageCall(browser, 'kill_chrome_processes', {})
    } catch {}
    await endSession(s)
    home.remove()
  }
}

/**
 * A chromium of the test's own, on a profile of its own (as the host may have one open): its
 * process group, ended by the test alone.
 */
function startOwnChromium(dir) {
  const child = spawn('/usr/bin/chromium', ['--headless=new', '--no-sandbox', `--user-data-dir=${dir}`, '--no-first-run', '--no-default-browser-check', '--disable-background-networking', 'about:blank'], {
    stdio: 'ignore',
    detached: true,
  })
  return {
    pid: child.pid,
    alive: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return
      const gone = new Promise((r) => child.once('exit', r))
      try {
        process.kill(-child.pid, 'SIGTERM')
      } catch {}
      await Promise.race([gone, sleep(10000)])
      try {
        process.kill(-child.pid, 'SIGKILL')
      } catch {}
    },
  }
}

test('the page reaches the tab over DevTools with its own origin and sees the site push frames; only the program\'s browsers are ended', async () => {
  const frames = Array.from({ length: 400 }, (_, i) => pushFrame(roomKinds(` ${i}`)))
  const peers = await startTiktokPeers({ frames, intervalMs: 100 })
  const room = peers.room
  const ownDir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-own-chromium-'))
  const own = startOwnChromium(ownDir)
  try {
    await withProgram(peers, async (s) => {
      const { browser } = s
      const { record } = await enableOnList(browser, 'TikTok line')
      // the active line is carried by the core shipped beside the program, Debian's v2ray behind it
      const exes = coreExecutables(record.localPort)
      assert.ok(exes.includes(join(BUILD, 'resources', 'core', 'xray')) && exes.includes('/usr/bin/v2ray'), JSON.stringify(exes))

      const started = await pageCall(browser, 'start_chrome_with_proxy', { proxyPort: record.localPort, url: room })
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
      // The page and its push channel were asked for by the site's name: they came through the proxy.
      const named = `${SITE_NAME}:${peers.site.port}`
      assert.ok(peers.site.seen.some((r) => r.path === '/@peerhost/live' && r.host === named), JSON.stringify(peers.site.seen))
      assert.ok(peers.site.seen.some((r) => r.path.startsWith('/webcast/im/push/') && r.host === named), JSON.stringify(peers.site.seen))

      // The core lists and ends the browsers on its own profiles only: the test's chromium lives on.
      const listed = await pageCall(browser, 'get_chrome_processes', {})
      assert.equal(listed.ok, true, JSON.stringify(listed))
      assert.equal(listed.v.length, 1, JSON.stringify(listed.v))
      assert.ok(!listed.v.some((l) => l.includes(`"${own.pid}"`)), JSON.stringify(listed.v))
      const killed = await pageCall(browser, 'kill_chrome_processes', {})
      assert.deepEqual(killed, { ok: true, v: '已终止1个Chrome相关进程' })
      await waitFor('the DevTools port gone', async () => {
        const r = await pageCall(browser, 'check_port_status', { port: CHROMIUM_PORT })
        return r.ok && String(r.v).includes('未被占用')
      }, 30000)
      assert.ok(own.alive(), "the test's own chromium survives")
      assert.deepEqual(await pageCall(browser, 'kill_chrome_processes', {}), { ok: true, v: '已终止0个Chrome相关进程' })
      assert.ok(own.alive(), "the test's own chromium survives a second sweep")
    })
  } finally {
    await own.stop()
    rmSync(ownDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 })
    await peers.stop()
  }
})

// A debugging endpoint that lists the room's tab whose DevTools socket fails at every try (each
// connection is cut as it comes): the browser has gone, and what holds its place never lets the
// connector in. Counts the tries.
function startDeadTabEndpoint(room, port) {
  let tries = 0
  const sockets = net.createServer((sock) => {
    tries++
    sock.destroy()
  })
  const http_ = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    if (req.url === '/json/version') return res.end(JSON.stringify({ Browser: 'Chrome/126.0.0.0', 'Protocol-Version': '1.3' }))
    const ws = `ws://127.0.0.1:${sockets.address().port}/devtools/page/ROOM`
    res.end(JSON.stringify([{ id: 'ROOM', title: 'Peer live', type: 'page', url: room, webSocketDebuggerUrl: ws }]))
  })
  return new Promise((resolve, reject) => {
    sockets.listen(0, '127.0.0.1', () => {
      http_.once('error', reject)
      http_.listen(port, '127.0.0.1', () =>
        resolve({ tries: () => tries, close: () => (http_.close(), sockets.close(), http_.closeAllConnections?.()) }),
      )
    })
  })
}

/**
 * Notes whether a text is ever added to the page. In this busy room a row leaves the rendered part
 * of the message list within a second or so, faster than a poll may look.
 */
const watchFor = (browser, text) =>
  browser.execute((text) => {
    window.__textSeen = document.body.innerText.includes(text)
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.type === 'characterData' ? [r.target] : r.addedNodes)
          if (n.textContent?.includes(text)) window.__textSeen = true
    }).observe(document.body, { childList: true, subtree: true, characterData: true })
  }, text)
const textSeen = (browser) => browser.execute(() => window.__textSeen === true)
const listText = (browser) => browser.execute(() => document.getElementById('liveMsg')?.innerText ?? '')
const toasts = (browser) => browser.execute(() => [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim()))

const streamRequests = (stream, secure) => stream.events.filter((e) => e.event === 'request' && e.path === '/live.flv' && e.secure === secure)
const streamCloses = (stream, secure) => stream.events.filter((e) => e.event === 'closed' && e.path === '/live.flv' && e.secure === secure)

test('the live-room page connects a TikTok room through the proxy: room read, items and figures, its stream played, reconnected after the browser ends, given up after five tries', async () => {
  const frames = Array.from({ length: 2000 }, (_, i) => pushFrame(roomKinds(` #${i}`)))
  const peers = await startTiktokPeers({ frames, intervalMs: 250 })
  const { room, site, stream } = peers
  try {
    await withProgram(peers, async (s) => {
      const { browser } = s
      await enableOnList(browser, 'TikTok line')
      const input = await browser.$('.live-room__address input')
      await watchFor(browser, '成功获取直播间信息: Peer Host')
      await input.setValue(room)
      await browser.keys('Enter')

      await waitFor('the room read from the page', () => textSeen(browser), LIMIT).catch(async (e) => {
        throw new Error(`${e.message}; list: ${JSON.stringify((await listText(browser)).slice(-400))}; toasts: ${JSON.stringify(await toasts(browser))}`)
      })
      await waitFor('chat and member items in the list', async () => {
        const list = await listText(browser)
        return list.includes('Alice') && list.includes('hello #') && list.includes('Dave')
      }, 30000)
      // the member message's count and the like total reach the figures
      await waitFor('the figures', () =>
        browser.execute(() =>
          document.querySelector('.live-room__likes')?.textContent.includes('12345') &&
          document.querySelector('.live-room__figures')?.textContent.includes('88'),
        ), 30000)
      assert.equal(await browser.execute(() => document.querySelector('.live-room__name').textContent.trim()), 'Peer Host')
      const ports = await pageCall(browser, 'check_port_status', { port: CHROMIUM_PORT })
      assert.match(String(ports.v), /被占用且可连接/)
      const named = `${SITE_NAME}:${site.port}`
      assert.ok(site.seen.length > 0 && site.seen.every((r) => r.host === named), JSON.stringify(site.seen))

      // The room's stream: the tab's page fetched the http:// address of the room data, and the
      // player asked for it over TLS, by name, through the proxy (only the proxy server knows the
      // name); WebKit decodes the source's pictures for 10 s.
      await waitFor('the stream asked for over TLS', () => streamRequests(stream, true).length > 0, LIMIT)
      assert.ok(streamRequests(stream, false).some((e) => e.headers.host === STREAM_NAME), JSON.stringify(stream.events))
      assert.equal(streamRequests(stream, true)[0].headers.host, STREAM_NAME)
      await assertPlaysFor(browser, 10000)
      assert.equal(await browser.execute(() => document.querySelectorAll('#livePlayer video').length), 1)

      // the browser ends: the connector reconnects by its rule, starting a browser again
      let killed = await pageCall(browser, 'kill_chrome_processes', {})
      assert.equal(killed.ok, true, JSON.stringify(killed))
      let before = site.pushes.length
      await waitFor('a new push channel after the reconnection', () => site.pushes.length > before, LIMIT)
      await browser.execute(() => {
        window.__mark = document.getElementById('liveMsg')?.innerText.match(/hello #\d+/g)?.pop() ?? ''
      })
      await waitFor('items flowing again', async () => {
        const last = (await listText(browser)).match(/hello #\d+/g)?.pop() ?? ''
        return last !== '' && last !== (await browser.execute(() => window.__mark))
      }, 30000)

      // the host disconnects: the player's stream ends at the source, and nothing reconnects after
      // that, even when the browser ends
      await (await browser.$('.live-room__connect')).click()
      await waitFor('disconnected', async () => (await toasts(browser)).includes('已断开直播间连接'), 10000)
      await waitFor('every stream response of the player ended', () => streamCloses(stream, true).length === streamRequests(stream, true).length, 15000)
      assert.equal(await browser.execute(() => document.querySelectorAll('#livePlayer video').length), 0)
      await pageCall(browser, 'kill_chrome_processes', {})
      before = site.pushes.length
      await sleep(12000)
      assert.equal(site.pushes.length, before, 'no attempt after the host disconnected')

      // connected again with the button; then the browser ends for good: its debugging port lists
      // the room but its socket never opens, and after the fifth failed try the connector gives up
      await (await browser.$('.live-room__connect')).click()
      await waitFor('the room again', async () => (await listText(browser)).includes('hello #'), LIMIT).catch(async (e) => {
        // what the connector said, and the browser it sees, tell a slow browser start from a fault
        console.log('toasts', JSON.stringify(await toasts(browser)), 'browsers', JSON.stringify(await pageCall(browser, 'get_chrome_processes', {})))
        throw e
      })
      const dead = await startDeadTabEndpoint(room, 26333)
      try {
        killed = await pageCall(browser, 'kill_chrome_processes', {})
        assert.deepEqual(killed, { ok: true, v: '已终止1个Chrome相关进程' })
        await waitFor('the end of the rule', async () => (await toasts(browser)).includes('连接已断开，请手动重新连接'), LIMIT)
        assert.equal(dead.tries(), 5, 'five tries, each on its own attempt')
        await sleep(8000)
        assert.equal(dead.tries(), 5, 'no try after the connector gave up')
        assert.equal((await pageCall(browser, 'get_chrome_processes', {})).v.length, 0, 'no browser started meanwhile')
      } finally {
        dead.close()
      }
    })
  } finally {
    await peers.stop()
  }
})
