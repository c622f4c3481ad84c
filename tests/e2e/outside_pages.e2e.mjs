// Granted outside pages in the real program: the service host's page calls over the page scheme
// with a key of its own (many replies, large replies, one launch, no crash), and a frame of another
// origin inside a granted page (the service host's in main, the live host's in the preview window)
// can run nothing.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import https from 'node:https'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, FIXTURES, useDisplayAndDriver, endSession, launch, makeHome, pageCall, sleep, waitFor } from './harness.mjs'

const x = useDisplayAndDriver()
// The service host is 127.0.0.1 and the live host localhost: one server, two origins.
let certs, server, port
const heard = []

const FRAME_PROBE = `
(async () => {
  const r = { key: typeof window.__TOLVANY_KEY__ }
  try { r.parentKey = String(window.parent.__TOLVANY_KEY__) } catch (e) { r.parentKey = 'unreadable' }
  const post = (headers, message) =>
    fetch('app://localhost/__tolvany/call', { method: 'POST', headers: Object.assign({ 'Content-Type': 'application/x-tolvany-call' }, headers),
      body: JSON.stringify(message) }).then(async (x) => 'answered ' + (await x.text()), (e) => 'failed: ' + e)
  const params = new URLSearchParams(location.search)
  const write = { cmd: 'write_file', path: params.get('path') || '/nonexistent/x', content: 'x', callback: 1, error: 2 }
  const listen = { cmd: 'host:event.listen', event: 'probe-event' }
  r.plain = await post({}, write)
  r.guessed = await post({ 'X-Tolvany-Key': '0'.repeat(48) }, write)
  r.listen = await post({}, listen)
  const handlers = (window.webkit && window.webkit.messageHandlers) || {}
  r.handlers = Object.keys(handlers).join(',')
  for (const name of ['tolvany', 'tolvanyEvents']) {
    const h = handlers[name]
    if (!h) continue
    try { h.postMessage(JSON.stringify(name === 'tolvany' ? write : { listen: 'probe-event' })) } catch (e) {}
  }
  window.parent.postMessage({ probe: r }, '*')
  fetch('/report', { method: 'POST', body: JSON.stringify(r) })
})()`

before(async () => {
  certs = mkdtempSync(join(tmpdir(), 'tolvany-e2e-outside-'))
  execFileSync('/bin/sh', [join(ROOT, 'tests', 'peers', 'tls', 'make_ca.sh'), certs, 'server', 'DNS:localhost,IP:127.0.0.1'])
  const callJs = readFileSync(join(FIXTURES, 'call.js'))
  server = https.createServer({ key: readFileSync(join(certs, 'server.key')), cert: readFileSync(join(certs, 'server.pem')) }, (req, res) => {
    const url = new URL(req.url, 'https://x')
    const html = (body) => {
      res.setHeader('content-type', 'text/html; charset=utf-8')
      res.end(`<!doctype html><html><head><title>outside</title></head><body>${body}</body></html>`)
    }
    if (url.pathname === '/call.js') {
      res.setHeader('content-type', 'text/javascript')
      return res.end(callJs)
    }
    if (url.pathname === '/page') return html('<p>service page</p><script src="/call.js"></script>')
    if (url.pathname === '/frame') return html(`<p>frame</p><script>${FRAME_PROBE}</script>`)
    if (url.pathname === '/live')
      // The live host's page: it listens to nothing itself, and notes every event handed to it.
      return html(`<p>live</p><script>
        window.__tolvany_events && window.__tolvany_events.listen('own-event', (e) => fetch('/heard', { method: 'POST', body: JSON.stringify(e) }));
        const f = document.createElement('iframe'); f.src = ${JSON.stringify(`https://127.0.0.1:PORT/frame`)}.replace('PORT', location.port);
        document.body.appendChild(f);</script>`)
    if (url.pathname === '/report' || url.pathname === '/heard') {
      let body = ''
      req.on('data', (c) => (body += c))
      req.on('end', () => {
        heard.push({ path: url.pathname, body: JSON.parse(body) })
        res.writeHead(204).end()
      })
      return undefined
    }
    res.writeHead(404).end()
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  port = server.address().port
})

after(() => {
  server?.close()
  if (certs) rmSync(certs, { recursive: true, force: true })
})

const start = (home) =>
  launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') }, {
    certificates: ['127.0.0.1', 'localhost'].map((host) => ({ host, certificateFile: join(certs, 'server.pem') })),
  })

const settings = () => ({ access: { service_host: '127.0.0.1', douyin_live_host: 'localhost' } })

test("the service host's page calls through the page scheme: 10,000 replies of 4 kB and 100 of 1 MB in one launch", async () => {
  const home = makeHome(settings())
  const small = join(home.dir, 'small.txt')
  const large = join(home.dir, 'large.bin')
  writeFileSync(small, 'k'.repeat(4094) + '\n.')
  const bytes = Buffer.alloc(1024 * 1024)
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 255
  writeFileSync(large, bytes)
  const s = await start(home)
  const b = s.browser
  try {
    await b.url(`https://127.0.0.1:${port}/page`)
    await waitFor('the service page', async () => (await b.getTitle()) === 'outside')
    assert.equal(await b.execute(() => typeof window.__TOLVANY_KEY__), 'string', 'the granted top frame holds its key')
    await b.setTimeout({ script: 900000 })
    const result = await b.executeAsync(async (small, large, done) => {
      try {
        let next = 0
        const worker = async () => {
          while (next < 10000) {
            const k = next++
            const text = await window.call('read_file', { path: small })
            if (text.length !== 4096 || text[4095] !== '.') throw `small ${k}: length ${text.length}`
          }
        }
        await Promise.all(Array.from({ length: 16 }, worker))
        for (let k = 0; k < 100; k++) {
          const got = await window.call('read_audio_file', { path: large })
          if (!(got instanceof Uint8Array) || got.length !== 1024 * 1024) throw `large ${k}: ${got && got.length}`
          for (const i of [0, 1, 4097, got.length - 1]) if (got[i] !== ((i * 31 + 7) & 255)) throw `large ${k}: byte ${i}`
        }
        done('ok')
      } catch (e) {
        done(`failed: ${e}`)
      }
    }, small, large)
    assert.equal(result, 'ok')
    // The page is still there and still answered.
    assert.deepEqual(await pageCall(b, 'host:window.label'), { ok: true, v: 'main' })
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('a frame of another origin inside a granted page runs nothing: no keyless call, no guessed key, no script message', async () => {
  const home = makeHome(settings())
  const sentinel = join(home.dir, 'written-by-the-frame.txt')
  const s = await start(home)
  const b = s.browser
  heard.length = 0
  try {
    // The service host's page in main, with the live host's frame inside it.
    await b.url(`https://127.0.0.1:${port}/page`)
    await waitFor('the service page', async () => (await b.getTitle()) === 'outside')
    const probe = await b.executeAsync((src, done) => {
      window.addEventListener('message', (e) => e.data && e.data.probe && done(e.data.probe))
      const f = document.createElement('iframe')
      f.src = src
      document.body.appendChild(f)
    }, `https://localhost:${port}/frame?path=${encodeURIComponent(sentinel)}`)
    assert.equal(probe.key, 'undefined', JSON.stringify(probe))
    assert.equal(probe.parentKey, 'unreadable', JSON.stringify(probe))
    for (const answer of [probe.plain, probe.guessed, probe.listen])
      assert.match(answer, /^failed: |^answered a call without the window's key is not allowed/, JSON.stringify(probe))
    assert.equal(probe.handlers, '', 'no script-message handler is there to post to')
    await sleep(500)
    assert.equal(existsSync(sentinel), false, 'the frame wrote no file')
    // The granted page itself may.
    const own = join(home.dir, 'written-by-the-page.txt')
    assert.deepEqual(await pageCall(b, 'write_file', { path: own, content: 'y' }), { ok: true, v: null })
    assert.equal(readFileSync(own, 'utf8'), 'y')

    // The live host's page in the preview window, with a frame of the service host inside it: the
    // frame finds no handler to post to, and its keyless listen is refused; the top frame's own
    // interface listens over the page scheme and hears its event.
    await b.url('app://localhost/')
    const opened = await pageCall(b, 'open_window', {
      appUrl: `https://localhost:${port}/live`, appName: 'live', platform: 'web', userAgent: 'TolvanyE2E/1.0',
      resize: false, width: 800, height: 600, jsContent: '',
    })
    assert.equal(opened.ok, true, JSON.stringify(opened))
    await waitFor('the frame in the live page reports', () => heard.some((h) => h.path === '/report'), 60000)
    const report = heard.find((h) => h.path === '/report').body
    assert.equal(report.handlers, '', JSON.stringify(report))
    assert.match(report.listen, /^failed: |^answered a call without the window's key is not allowed/, JSON.stringify(report))
    await waitFor('the live page hears its own event', async () => {
      await pageCall(b, 'host:event.emit', { event: 'own-event', payload: { n: 1 } })
      return heard.some((h) => h.path === '/heard')
    }, 30000)
    assert.deepEqual(heard.find((h) => h.path === '/heard').body.payload, { n: 1 })
  } finally {
    await endSession(s)
    home.remove()
  }
})
