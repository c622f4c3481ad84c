// Carried media through the active proxy, in the real program with Debian's v2ray as its proxy core
// (and as the VMess server behind it), from the loopback media source (tests/peers/media).
//  1. Throughput: an endless FLV stream from the fast source, read in the page by the FLV player's
//     loader (host:media.open/read, one read at a time, as mpegts.js drives it), beside curl reading
//     the same bytes through the same local port (in a CONNECT tunnel, as the core sends it). Target:
//     the page within 1.5x of curl's time. Beside them, for the ceiling of any page read from the
//     core: a bare fetch() of a page file of the same size from the page scheme.
//  2. Memory: the player plays a live-rate stream (25 pictures a second, padded to KBPS kbit/s)
//     through the proxy for MINUTES minutes; the resident size of the program's own process and of
//     its web processes is sampled every 15 s. Target: flat.
// Usage: node bench/media/media.mjs  (env: MIB=256 ROUNDS=3 MINUTES=5 KBPS=3000; needs the built
// program and TOLVANY_BUILD_DIR as for the end-to-end tests)
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, copyFileSync, rmSync, readFileSync, readdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import net from 'node:net'
import readline from 'node:readline'
import { ROOT, BUILD, startDisplay, startDriver, launch, makeHome, endSession, freePort, sleep, waitFor, pageCall, windows, programProcesses } from '../../tests/e2e/harness.mjs'

const MIB = Number(process.env.MIB || 256)
const ROUNDS = Number(process.env.ROUNDS || 3)
const MINUTES = Number(process.env.MINUTES || 5)
const KBPS = Number(process.env.KBPS || 3000)
const UUID = '0b6f3c1e-8a4d-4f2b-9c7e-5d1a2b3c4d5e'
const LIMIT = 120000

function startNode(script) {
  const child = spawn(process.execPath, [script], { stdio: ['ignore', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout })
    let hello = null
    lines.on('line', (l) => {
      if (hello === null) resolve({ child, hello: (hello = /^\d+$/.test(l) ? { port: Number(l) } : JSON.parse(l)) })
    })
    child.on('exit', (c) => hello === null && reject(new Error(`${script} ended (${c})`)))
  })
}

const listening = (port) => new Promise((r) => {
  const s = net.connect(port, '127.0.0.1', () => (s.end(), r(true)))
  s.on('error', () => r(false))
})

const rss = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024
  } catch {
    return 0
  }
}
const nameOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
  } catch {
    return ''
  }
}
const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1]
const mb = (n) => +(n / 1048576).toFixed(1)

const work = mkdtempSync(join(tmpdir(), 'tolvany-bench-media-'))
const ipPeer = await startNode(join(ROOT, 'tests', 'peers', 'ipinfo', 'server.js'))
const source = await startNode(join(ROOT, 'tests', 'peers', 'media', 'server.js'))
const serverPort = await freePort()
writeFileSync(join(work, 'server.json'), JSON.stringify({
  log: { loglevel: 'warning' },
  inbounds: [{ listen: '127.0.0.1', port: serverPort, protocol: 'vmess', settings: { clients: [{ id: UUID, alterId: 0 }] } }],
  outbounds: [{ protocol: 'freedom' }],
}))
const server = spawn('/usr/bin/v2ray', ['-config', join(work, 'server.json')], { stdio: 'ignore' })
await waitFor('the VMess server', () => listening(serverPort), LIMIT)
const page = join(work, 'player-page')
execFileSync('npx', ['vite', 'build', '--config', 'connectors/testing/playerPage/vite.config.ts', '--outDir', page], { cwd: join(ROOT, 'ui'), stdio: 'ignore' })
copyFileSync(join(ROOT, 'ui', 'splashscreen.html'), join(page, 'splashscreen.html'))
writeFileSync(join(page, 'bench.bin'), Buffer.alloc(MIB * 1048576, 7))

const display = await startDisplay()
const driver = await startDriver(display.display)
const host = `127.0.0.1:${ipPeer.hello.port}`
const home = makeHome({ proxy: { ads_host: host, ipinfo_host: host, yalala_host: host, echo_host: host } })
const s = await launch(driver, { ...home.env, TOLVANY_RESOURCES: join(BUILD, 'tests', 'proxy_resources'), TMPDIR: home.dir, TOLVANY_PAGE_DIR: page })
const { browser } = s
const out = { uptime_before: execFileSync('uptime').toString().trim() }
try {
  await browser.setTimeout({ script: 600000 })
  await waitFor('the test page', () => browser.execute(() => !!window.playerTest), LIMIT)
  await waitFor('the hand-off', () => { const w = windows(display.display); return w.main && !w.splashscreen }, LIMIT)
  const link = 'vmess://' + Buffer.from(JSON.stringify({ v: '2', ps: 'bench', add: '127.0.0.1', port: serverPort, id: UUID, aid: 0, net: 'tcp', type: 'none', tls: '' })).toString('base64')
  const localPort = await freePort()
  const tested = await pageCall(browser, 'test_proxy', { proxy: link, options: { channel: 'ads', timeout_secs: 60, port: localPort, kill: false } })
  if (!tested.ok || tested.v.code !== 200) throw new Error(`the proxy core did not start: ${JSON.stringify(tested)}`)

  // 1. Throughput.
  const fast = `http://127.0.0.1:${source.hello.port}/fast.flv`
  const bytes = MIB * 1048576
  const curl = () => {
    const t0 = process.hrtime.bigint()
    execFileSync('sh', ['-c', `curl -s -p -x http://127.0.0.1:${localPort} '${fast}' | head -c ${bytes} > /dev/null`])
    return Number(process.hrtime.bigint() - t0) / 1e6
  }
  const carried = async () => (await browser.executeAsync((url, port, n, done) => {
    window.playerTest.carry(url, port, n).then((r) => done(r.ms), (e) => done(-1))
  }, fast, localPort, bytes))
  const bare = async () => (await browser.executeAsync((n, done) => {
    const t0 = performance.now()
    fetch('/bench.bin').then((r) => r.arrayBuffer()).then((b) => done(b.byteLength === n ? performance.now() - t0 : -1), () => done(-1))
  }, bytes))
  const rssBefore = rss(s.pid)
  await carried() // warm-up of every path
  curl()
  await bare()
  const pageMs = []
  const curlMs = []
  const bareMs = []
  for (let k = 0; k < ROUNDS; k++) {
    const p = await carried()
    if (p < 0) throw new Error('the carried read failed')
    pageMs.push(p)
    curlMs.push(curl())
    bareMs.push(await bare())
  }
  out.throughput = {
    mib: MIB,
    rounds: ROUNDS,
    page_loader_mib_s: +(MIB / (median(pageMs) / 1000)).toFixed(1),
    curl_mib_s: +(MIB / (median(curlMs) / 1000)).toFixed(1),
    page_ms: pageMs.map(Math.round),
    curl_ms: curlMs.map(Math.round),
    ratio_median: +(median(pageMs) / median(curlMs)).toFixed(2),
    bare_page_scheme_fetch_mib_s: +(MIB / (median(bareMs) / 1000)).toFixed(1),
    bare_ms: bareMs.map(Math.round),
    program_mib_before: mb(rssBefore),
    program_mib_after: mb(rss(s.pid)),
  }
  console.log(JSON.stringify(out.throughput))

  // 2. Memory over a live-rate stream, played by the player through the proxy.
  await browser.execute((rec) => localStorage.setItem('proxyList', JSON.stringify([rec])), {
    id: '1', name: 'bench', protocol: 'vmess', server: '127.0.0.1', port: serverPort, username: UUID, password: '', url: link,
    localPort, status: 'online', isActive: true, ip: '127.0.0.1', country: '',
  })
  await browser.execute((url) => window.playerTest.play(url), `http://127.0.0.1:${source.hello.port}/live.flv?kbps=${KBPS}`)
  const now = () => browser.execute(() => document.querySelector('#livePlayer video')?.currentTime ?? -1)
  await waitFor('the video to play', async () => (await now()) > 0.5, LIMIT)
  const samples = []
  const t0 = Date.now()
  for (;;) {
    const web = programProcesses(s).filter((p) => nameOf(p) === 'WebKitWebProces')
    samples.push({ s: Math.round((Date.now() - t0) / 1000), program: rss(s.pid), web: web.reduce((a, p) => a + rss(p), 0), t: await now() })
    if (Date.now() - t0 >= MINUTES * 60000) break
    await sleep(15000)
  }
  const firstMinute = samples.filter((x) => x.s <= 60)
  const lastMinute = samples.filter((x) => x.s >= samples.at(-1).s - 60)
  const avg = (a, k) => a.reduce((t, x) => t + x[k], 0) / a.length
  out.memory = {
    minutes: MINUTES,
    kbps: KBPS,
    played_s: +(samples.at(-1).t - samples[0].t).toFixed(1),
    program_mib_first_min: mb(avg(firstMinute, 'program')),
    program_mib_last_min: mb(avg(lastMinute, 'program')),
    web_mib_first_min: mb(avg(firstMinute, 'web')),
    web_mib_last_min: mb(avg(lastMinute, 'web')),
    samples: samples.map((x) => [x.s, mb(x.program), mb(x.web), +x.t.toFixed(1)]),
  }
  await browser.execute(() => window.playerTest.stop())
} finally {
  out.uptime_after = execFileSync('uptime').toString().trim()
  console.log(JSON.stringify(out, null, 1))
  await endSession(s).catch(() => {})
  home.remove()
  driver.stop?.()
  display.stop?.()
  server.kill()
  ipPeer.child.kill()
  source.child.kill()
  rmSync(work, { recursive: true, force: true })
}
