// The HTTP page service ("host:http.fetch", response type binary) carrying a 2 MB body into the
// real web view, side by side with curl fetching the same address: time per request (median and
// best of 15) and peak memory (growth of the program's and its web process's peak resident size
// over the first request; curl's whole peak resident size), with a bare fetch of the same bytes as
// a page file (the page scheme's own share) and a read of them with read_audio_file (the call
// bridge's share).
// Usage: node bench/http/page_service.mjs  (needs the built program, see tests/e2e/harness.mjs)
import http from 'node:http'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { join } from 'node:path'
import { mkdtempSync, writeFileSync, symlinkSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { FIXTURES, startDisplay, startDriver, launch, makeHome, endSession, programProcesses } from '../../tests/e2e/harness.mjs'

const N = 2 * 1024 * 1024
const ROUNDS = 15
const bytes = Buffer.alloc(N)
for (let i = 0; i < N; i++) bytes[i] = (i * 2654435761) >>> 24

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'audio/wav', 'content-length': N })
  res.end(bytes)
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const url = `http://127.0.0.1:${server.address().port}/sample.wav`

const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1]

// curl, the plain way: the same address, body kept (written to a file), timed by curl itself.
const out = join(mkdtempSync(join(tmpdir(), 'tolvany-bench-curl-')), 'body')
const curlMs = []
let curlPeakKb = 0
for (let k = 0; k < ROUNDS; k++) {
  // GNU time writes curl's peak resident size (kB) to stderr; curl writes its own timing to stdout.
  // Asynchronous, so that this process's peer keeps serving.
  const r = await promisify(execFile)('/usr/bin/time', ['-f', '%M', 'curl', '-s', '-o', out, '-w', '%{time_total}', url], { encoding: 'utf8' })
  curlMs.push(Number(r.stdout) * 1000)
  curlPeakKb = Math.max(curlPeakKb, Number(r.stderr.trim().split('\n').at(-1)))
}
if (readFileSync(out).length !== N) throw new Error('curl got a short body')

const pages = mkdtempSync(join(tmpdir(), 'tolvany-bench-pages-'))
writeFileSync(join(pages, 'index.html'), '<!doctype html><meta charset="utf-8"><title>bench</title><script src="/call.js"></script>')
writeFileSync(join(pages, 'splashscreen.html'), '<!doctype html><title>splash</title>')
symlinkSync(join(FIXTURES, 'call.js'), join(pages, 'call.js'))
// The same bytes as a page file: what the page scheme alone costs (the floor of any reply).
writeFileSync(join(pages, 'sample.wav'), bytes)

const display = await startDisplay()
const driver = await startDriver(display.display)
const home = makeHome()
// The same bytes as a file, read with a byte-list command: the call bridge's own share.
const file = join(home.dir, 'sample.mp3')
writeFileSync(file, bytes)
const s = await launch(driver, { ...home.env, TOLVANY_PAGE_DIR: pages })
const peakOf = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024
const webPid = () => programProcesses(s).find((p) => /WebKitWebProcess/.test(readFileSync(`/proc/${p}/cmdline`, 'utf8')))
try {
  await s.browser.setTimeout({ script: 600000 })
  // The service's reply read as http.ts reads it: the head, then the body as a Uint8Array.
  const fetchInPage = (url, done) =>
    window.call('host:http.fetch', { url, responseType: 'binary', timeout: 30 }).then((b) => {
      const n = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)
      const head = JSON.parse(new TextDecoder().decode(b.subarray(4, 4 + n)))
      window.kept = b.subarray(4 + n)
      done({ status: head.status, length: window.kept.length })
    })
  await s.browser.executeAsync((done) => window.call('host:window.label').then(done))
  const web = webPid()
  const p0 = peakOf(s.pid)
  const w0 = web ? peakOf(web) : 0
  const first = await s.browser.executeAsync(fetchInPage, url)
  if (first.status !== 200 || first.length !== N) throw new Error(`short reply: ${JSON.stringify(first)}`)
  const programGrowth = peakOf(s.pid) - p0
  const webGrowth = web ? peakOf(web) - w0 : NaN

  const times = await s.browser.executeAsync(
    async (url, rounds, file, done) => {
      const t = []
      for (let k = 0; k < rounds; k++) {
        const t0 = performance.now()
        const b = await window.call('host:http.fetch', { url, responseType: 'binary', timeout: 30 })
        const n = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)
        JSON.parse(new TextDecoder().decode(b.subarray(4, 4 + n)))
        if (b.length - 4 - n !== 2 * 1024 * 1024) throw new Error('short reply')
        t.push(performance.now() - t0)
      }
      const bare = []
      for (let k = 0; k < rounds; k++) {
        const t0 = performance.now()
        const b = new Uint8Array(await (await fetch('/sample.wav')).arrayBuffer())
        if (b.length !== 2 * 1024 * 1024) throw new Error('short page file')
        bare.push(performance.now() - t0)
      }
      const bridge = []
      for (let k = 0; k < rounds; k++) {
        const t0 = performance.now()
        const b = await window.call('read_audio_file', { path: file })
        if (b.length !== 2 * 1024 * 1024) throw new Error('short file read')
        bridge.push(performance.now() - t0)
      }
      done({ t, bare, bridge })
    },
    url,
    ROUNDS,
    file,
  )
  const pageMedian = median(times.t)
  const curlMedian = median(curlMs)
  console.log(
    JSON.stringify(
      {
        bytes: N,
        page_service_ms: { median: +pageMedian.toFixed(2), min: +Math.min(...times.t).toFixed(2) },
        read_audio_file_ms: { median: +median(times.bridge).toFixed(2), min: +Math.min(...times.bridge).toFixed(2) },
        page_file_fetch_ms: { median: +median(times.bare).toFixed(2), min: +Math.min(...times.bare).toFixed(2) },
        curl_ms: { median: +curlMedian.toFixed(2), min: +Math.min(...curlMs).toFixed(2) },
        time_ratio: +(pageMedian / curlMedian).toFixed(2),
        program_peak_growth_mb: +(programGrowth / 1048576).toFixed(2),
        web_process_peak_growth_mb: +(webGrowth / 1048576).toFixed(2),
        curl_peak_rss_mb: +(curlPeakKb / 1024).toFixed(2),
        memory_ratio: +((programGrowth + (webGrowth || 0)) / (curlPeakKb * 1024)).toFixed(2),
      },
      null,
      2,
    ),
  )
} finally {
  await endSession(s).catch((e) => console.error(e.message))
  home.remove()
  rmSync(pages, { recursive: true, force: true })
  driver.stop()
  display.stop()
  server.close()
}
