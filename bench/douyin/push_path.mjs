// Push messages through the program: the push peer streams chat frames (500 a second for 30 s by
// default) over TLS to the websocket extension, which hands them to a channel of the main page;
// the page stamps each arrival. Prints the latency from send to arrival in the page (p50, p95,
// p99, max). Add the page's decode cost per frame (bench/douyin/decode.bench.ts) for send → item.
//   node bench/douyin/push_path.mjs [rate] [seconds]
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, startDisplay, startDriver, launch, makeHome, pageCall, waitFor, endSession } from '../../tests/e2e/harness.mjs'

const rate = Number(process.argv[2] ?? 500)
const seconds = Number(process.argv[3] ?? 30)
const peers = join(ROOT, 'tests', 'peers', 'douyin')
const certs = mkdtempSync(join(tmpdir(), 'tolvany-bench-douyin-'))
execFileSync('/bin/sh', [join(peers, 'make_certs.sh'), certs])
const push = spawn(process.execPath, [join(peers, 'push_server.js'), '--certs', certs, '--room', '1', '--unique', '2', '--ttwid', 'T', '--greet', '0', '--any-address', '1'], { stdio: ['ignore', 'pipe', 'inherit'] })
const events = []
const hello = await new Promise((resolve) => {
  let buf = ''
  let first = null
  push.stdout.on('data', (d) => {
    buf += d
    let nl
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = JSON.parse(buf.slice(0, nl))
      buf = buf.slice(nl + 1)
      if (!first) resolve((first = line))
      else events.push(line)
    }
  })
})
const display = await startDisplay()
const driver = await startDriver(display.display)
const home = makeHome({})
const s = await launch(driver, { ...home.env, SSL_CERT_FILE: join(certs, 'ca.pem') })
try {
  const { browser } = s
  await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)
  await browser.execute(() => {
    window.__arrivals = []
    window.__tolvany.channels.set(9100, (m) => {
      if (typeof m !== 'string') window.__arrivals.push(Date.now())
    })
  })
  const opened = await pageCall(browser, 'plugin:websocket|connect', { url: `wss://127.0.0.1:${hello.port}/bench`, onMessage: 9100, options: { headers: [] } })
  if (!opened.ok) throw new Error(JSON.stringify(opened))
  await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: hello.control, path: '/stream', method: 'POST' }, (res) => (res.resume(), res.on('end', resolve)))
    req.on('error', reject)
    req.end(JSON.stringify({ rate, seconds }))
  })
  await waitFor('the stream', () => events.some((e) => e.event === 'streamed'), (seconds + 60) * 1000)
  const sent = events.find((e) => e.event === 'streamed').times
  await waitFor('every arrival', async () => (await browser.execute(() => window.__arrivals.length)) >= sent.length, 60000)
  const arrivals = await browser.execute(() => window.__arrivals)
  const lat = sent.map((t, i) => arrivals[i] - t).sort((a, b) => a - b)
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))]
  console.log(JSON.stringify({ rate, seconds, messages: sent.length, arrived: arrivals.length, p50ms: q(0.5), p95ms: q(0.95), p99ms: q(0.99), maxMs: lat.at(-1) }))
} finally {
  await endSession(s)
  home.remove()
  driver.stop()
  display.stop()
  push.kill()
  rmSync(certs, { recursive: true, force: true })
}
