// The Douyin connector's core pieces in the real program: the room page fetch against the
// room-page peer, the websocket extension delivering the push peer's frames to the page over its
// channel, and the live preview window, whose page cannot call a command.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, TOOL_LIMIT_MS, useDisplayAndDriver, endSession, launch, makeHome, pageCall, waitFor, startNodePeer, post } from './harness.mjs'

const x = useDisplayAndDriver()
const peers = join(ROOT, 'tests', 'peers', 'douyin')
const frames = createRequire(import.meta.url)(join(peers, 'frames.js'))

const startPeer = (script, args) => startNodePeer([join(peers, script), ...args])

const UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0'

test('room page fetch, push frames through the extension to the page, and the preview window without commands', async () => {
  const certs = mkdtempSync(join(tmpdir(), 'tolvany-e2e-douyin-'))
  execFileSync('/bin/sh', [join(peers, 'make_certs.sh'), certs])
  const room = startPeer('room_server.js', ['--room', '7312', '--unique', '7400', '--ttwid', 'TTWID-e2e'])
  const push = startPeer('push_server.js', ['--certs', certs, '--room', '7312', '--unique', '7400', '--ttwid', 'TTWID-e2e'])
  const { port: roomPort } = await room.ready
  const { port: pushPort, control } = await push.ready
  const home = makeHome({ live: { cookie: 'sessionid=e2e' }, websocket: { idle_timeout_ms: 4000 } })
  const s = await launch(x.driver, { ...home.env, SSL_CERT_FILE: join(certs, 'ca.pem') })
  const { browser } = s
  try {
    await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)

    // The room page through the core.
    const html = await pageCall(browser, 'get_live_html', { url: `http://127.0.0.1:${roomPort}/live` })
    assert.equal(html.ok, true, JSON.stringify(html))
    assert.equal(html.v.ttwid, 'TTWID-e2e')
    assert.equal(html.v.unique_id, '7400')
    assert.equal(JSON.parse(html.v.room_info).id_str, '7312')

    // The push channel: the extension's messages reach a channel of the page in order.
    await browser.execute(() => {
      window.__e2eGot = []
      window.__tolvany.channels.set(9001, (m) => window.__e2eGot.push(typeof m === 'string' ? JSON.parse(m) : Array.from(m)))
    })
    const sig = frames.expectedSignature('7312', '7400')
    const url =
      `wss://127.0.0.1:${pushPort}/webcast/im/push/v2/?room_id=7312&compress=gzip&version_code=180800&webcast_sdk_version=1.0.14-beta.0` +
      `&live_id=1&did_rule=3&user_unique_id=7400&identity=audience&signature=${sig}&aid=6383&device_platform=web` +
      '&browser_language=zh-CN&browser_platform=Win32&browser_name=Mozilla&browser_version=5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29' +
      '+AppleWebKit%2F537.36+%28KHTML%2C+like+Gecko%29+Chrome%2F126.0.0.0+Safari%2F537.36+Edg%2F126.0.0.0'
    const opened = await pageCall(browser, 'plugin:websocket|connect', {
      url,
      onMessage: 9001,
      options: { writeBufferSize: 20000, headers: [['cookie', 'ttwid=TTWID-e2e'], ['user-agent', UA]] },
    })
    assert.equal(opened.ok, true, JSON.stringify(opened))
    await waitFor('the greeting frames in the page', async () => (await browser.execute(() => window.__e2eGot.length)) >= 6)
    const got = await browser.execute(() => window.__e2eGot)
    assert.deepEqual(got[0].slice(0, 11), [0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01])
    assert.deepEqual(got[1], [0xff, 0xff, 0xff, 0xff, 0x0f, 0x42])
    const sent = await pageCall(browser, 'plugin:websocket|send', { id: opened.v, message: { type: 'Binary', data: [0x3a, 0x02, 0x68, 0x62] } })
    assert.equal(sent.ok, true, JSON.stringify(sent))
    await waitFor('the heartbeat at the peer', () => push.events.some((e) => e.event === 'heartbeat'))
    // A silent peer: noticed past the idle limit and reported as an abnormal close.
    await post(control, '/drop')
    await waitFor('Close 1006 in the page', async () =>
      (await browser.execute(() => window.__e2eGot)).some((m) => m.type === 'Close' && m.data.code === 1006), 60000)

    // The preview window: the caller's user agent, its title, and no way to a command.
    const args = { appUrl: `http://127.0.0.1:${roomPort}/probe`, appName: 'AI直播间', platform: 'web', userAgent: 'TolvanyE2E/1.0', resize: false, width: 900, height: 600, jsContent: '' }
    const first = await pageCall(browser, 'open_window', args)
    assert.equal(first.ok, true, JSON.stringify(first))
    const env = { ...process.env, DISPLAY: x.display.display }
    await waitFor('the preview window by its title', () => {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^AI直播间$'], { env, timeout: TOOL_LIMIT_MS }).toString().trim() !== ''
      } catch {
        return false
      }
    })
    await waitFor('the probe page with the user agent', () =>
      room.events.some((e) => e.event === 'request' && e.path === '/probe' && e.rawHeaders.includes('TolvanyE2E/1.0')))
    await waitFor('the probe report', () => room.events.some((e) => e.event === 'report'))
    const report = room.events.find((e) => e.event === 'report').body
    assert.equal(report.handler, 'undefined', JSON.stringify(report))
    assert.equal(report.key, 'undefined', JSON.stringify(report))
    assert.match(report.call, /^failed/, JSON.stringify(report))
    const second = await pageCall(browser, 'open_window', args)
    assert.equal(second.ok, false)
    assert.match(second.v, /already open/)
    assert.ok(execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^AI直播间$'], { env, timeout: TOOL_LIMIT_MS }).toString().trim())
    assert.ok(!readFileSync(s.log, 'utf8').includes('调用了greet_you'), 'no command ran for the preview page')
  } finally {
    await endSession(s)
    home.remove()
    room.stop()
    push.stop()
    rmSync(certs, { recursive: true, force: true })
  }
})

test('the signing frame signs by message and cannot reach the core', async () => {
  const home = makeHome({})
  const s = await launch(x.driver, home.env)
  const { browser } = s
  try {
    await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)
    const stub = '0123456789abcdef0123456789abcdef'
    const out = await browser.executeAsync((stub, done) => {
      // The frame as the connector opens it (ui/connectors/douyin/signature.ts).
      const iframe = document.createElement('iframe')
      iframe.setAttribute('sandbox', 'allow-scripts')
      iframe.style.display = 'none'
      iframe.src = '/signer.html'
      const result = {}
      const probe =
        "(async () => { const r = { key: typeof window.__TOLVANY_KEY__, handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvany) };" +
        " try { const x = await fetch('/__tolvany/call', { method: 'POST', body: JSON.stringify({ cmd: 'greet_you', name: 'frame', callback: 1, error: 2 }) }); r.call = 'answered ' + x.status + ' ' + (await x.text()); }" +
        " catch (e) { r.call = 'failed: ' + e; }" +
        " try { const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvany;" +
        " r.message = h ? 'answered ' + (await h.postMessage(JSON.stringify({ cmd: 'greet_you', name: 'frame', callback: 1, error: 2 }))) : 'no handler'; }" +
        " catch (e) { r.message = 'failed: ' + e; } window.parent.postMessage({ probe: r }, '*'); })()"
      window.addEventListener('message', (e) => {
        if (e.source !== iframe.contentWindow) return
        const m = e.data
        if (m.tolvanySigner === 'ready') iframe.contentWindow.postMessage({ tolvanySigner: 'sign', id: 1, stub }, '*')
        else if (m.tolvanySigner === 'signed') {
          result.signature = m.signature
          iframe.contentWindow.postMessage({ tolvanySigner: 'load', id: 2, code: probe }, '*')
        } else if (m.probe) {
          result.probe = m.probe
          result.pageHasSigner = typeof window.byted_acrawler
          done(result)
        }
      })
      document.body.appendChild(iframe)
    }, stub)
    const vm = await import('node:vm')
    const { readFileSync: read } = await import('node:fs')
    const world = {}
    vm.runInNewContext(read(join(ROOT, 'ui', 'public', 'webmssdk.js'), 'utf8'), { window: world })
    assert.equal(out.signature, world.byted_acrawler.frontierSign({ 'X-MS-STUB': stub })['X-Bogus'])
    assert.equal(out.pageHasSigner, 'undefined')
    assert.equal(out.probe.key, 'undefined', JSON.stringify(out.probe))
    assert.doesNotMatch(out.probe.call, /Hello, frame/, JSON.stringify(out.probe))
    // There is no script-message path to post to.
    assert.equal(out.probe.message, 'no handler', JSON.stringify(out.probe))
    assert.ok(!readFileSync(s.log, 'utf8').includes('调用了greet_you'), 'no command ran for the signing frame')
  } finally {
    await endSession(s)
    home.remove()
  }
})
