// The page's callers of the browser commands in the real program: the proxy list's open-browser
// button starts Debian's chromium behind the active proxy's local port on the site's home address,
// and the model page's stream lookup runs the real lookup. A local HTTP proxy stands in for the
// proxy core: it answers every proxied request with a small page (so the site's name is reached
// through it alone) and refuses tunnels, so no traffic leaves the machine.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import http from 'node:http'
import { useDisplayAndDriver, launch, makeHome, endSession, pageCall, sleep, waitFor, crashLines } from './harness.mjs'

const x = useDisplayAndDriver()
const LIMIT = 90000
const HOME_URL = 'http://www.tiktok.test/'
let proxy

function startProxy() {
  const seen = []
  const srv = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, host: req.headers.host })
    res.writeHead(200, { 'Content-Type': 'text/html' })
    res.end('<html><head><title>Site through the proxy</title></head><body>ok</body></html>')
  })
  srv.on('connect', (req, sock) => {
    seen.push({ method: 'CONNECT', url: req.url })
    sock.end('HTTP/1.1 502 Bad Gateway\r\n\r\n')
  })
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ port: srv.address().port, seen, close: () => srv.close() })))
}

before(async () => {
  proxy = await startProxy()
})
after(() => proxy?.close())

async function withProgram(fn) {
  const home = makeHome({
    page: { proxy: { tiktok_home_url: HOME_URL } },
    proxy: { echo_host: `127.0.0.1:${proxy.port}` },
  })
  // The stream lookup's own requests go to the stand-in too (and are refused there).
  const proxyUrl = `http://127.0.0.1:${proxy.port}`
  const s = await launch(x.driver, { ...home.env, TMPDIR: home.dir, https_proxy: proxyUrl, no_proxy: '127.0.0.1,localhost' })
  try {
    await waitFor('the layout', () => s.browser.execute(() => !!document.querySelector('.layout')), LIMIT)
    await fn(s)
    assert.deepEqual(crashLines(s), [], 'the program log shows a crash')
  } finally {
    await pageCall(s.browser, 'kill_chrome_processes').catch(() => {})
    await endSession(s)
    home.remove()
  }
}

const log = (s) => {
  try {
    return readFileSync(s.log, 'utf8')
  } catch {
    return ''
  }
}

test('the proxy list opens the browser behind the active proxy on the home address', async () => {
  await withProgram(async (s) => {
    const b = s.browser
    const record = {
      id: '1700000000000', name: 'Local', protocol: 'http', server: '127.0.0.1', port: proxy.port, username: '', password: '',
      url: `http://127.0.0.1:${proxy.port}`, localPort: proxy.port, status: 'online', isActive: true, ip: '', country: '',
    }
    await b.execute((r) => localStorage.setItem('proxyList', JSON.stringify([r])), record)
    await b.execute(() => document.querySelector('.menu-item[data-key="proxyList"]').click())
    await waitFor('the active row', () => b.execute(() => !!document.querySelector('.proxy-list__open:not(.is-disabled)')), LIMIT)
    await b.execute(() => document.querySelector('.proxy-list__open').click())
    await waitFor('the started notice', () =>
      b.execute(() => [...document.querySelectorAll('.el-message')].some((m) => m.textContent.includes('浏览器已启动'))), LIMIT)
    assert.ok(!(await b.execute(() => document.body.textContent.includes('启动浏览器失败'))))

    // The browser asked the proxy for the home page: the site's name was reached through it.
    await waitFor('the home page through the proxy', () => proxy.seen.some((r) => r.url === HOME_URL), LIMIT)
    const processes = await pageCall(b, 'get_chrome_processes')
    assert.equal(processes.ok, true)
    assert.equal(processes.v.length, 1, JSON.stringify(processes.v))
    let pages
    await waitFor('the home page target', async () => {
      pages = await pageCall(b, 'get_chrome_pages', { debuggingPort: 26338 })
      return pages.ok && pages.v.some((p) => p.type === 'page' && p.url === HOME_URL && p.title === 'Site through the proxy')
    }, LIMIT)
    // The program's page reaches the tab's DevTools socket with its own websocket (origin
    // app://localhost, the only one the browser lets in) and speaks the protocol on it.
    const ws = pages.v.find((p) => p.url === HOME_URL).webSocketDebuggerUrl
    const answer = await b.executeAsync((ws, done) => {
      const sock = new WebSocket(ws)
      sock.onopen = () => sock.send(JSON.stringify({ id: 100, method: 'Runtime.evaluate', params: { expression: 'document.title', returnByValue: true } }))
      sock.onmessage = (e) => {
        const m = JSON.parse(e.data)
        if (m.id === 100) (sock.close(), done(m.result?.result?.value ?? JSON.stringify(m)))
      }
      sock.onerror = () => done('websocket error')
    }, ws)
    assert.equal(answer, 'Site through the proxy')
    const killed = await pageCall(b, 'kill_chrome_processes')
    assert.deepEqual(killed, { ok: true, v: '已终止1个Chrome相关进程' })
    assert.deepEqual(await pageCall(b, 'get_chrome_processes'), { ok: true, v: [] })
  })
})

test("the model page's stream lookup runs the real command", async () => {
  await withProgram(async (s) => {
    const b = s.browser
    await b.execute(() => {
      window.history.pushState({}, '', '/modelLibrary')
      window.dispatchEvent(new PopStateEvent('popstate'))
    })
    await waitFor('the model page', () => b.execute(() => !!document.querySelector('.model-library .generate-data')), LIMIT)
    const before = proxy.seen.length
    await b.execute(() => document.querySelector('.model-library .generate-data').click())
    await waitFor('the lookup in the log', () => log(s).includes('live_url==: https://www.tiktok.com/@example/live'), LIMIT)
    // Its page request went to the proxy of the environment (refused there), never to the site.
    await waitFor('the tunnel request', () => proxy.seen.slice(before).some((r) => r.method === 'CONNECT' && r.url === 'www.tiktok.com:443'), LIMIT)
    await sleep(500)
    assert.ok(await b.execute(() => !!document.querySelector('.model-library')), 'the page stays')
  })
})
