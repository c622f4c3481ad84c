// The live player's FLV stream through the active proxy in the real program: Debian's v2ray as the
// proxy core (started by the program for the record's local port, through the shipped launcher)
// and as a VMess server whose outgoing connections leave from 127.0.0.12, an endless live FLV
// source of real H.264 pictures on loopback, and the stream player element filled by the TikTok
// connector's player port, which carries the stream through the core's media route (and
// an HLS playlist of the same source through the XHR hook).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, copyFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import net from 'node:net'
import readline from 'node:readline'
import { ROOT, BUILD, useDisplayAndDriver, launch, makeHome, endSession, freePort, sleep, waitFor, pageCall, crashLines, windows } from './harness.mjs'
import { assertSourcePicture, shownPicture } from './flv_picture.mjs'

const x = useDisplayAndDriver()
const UUID = '0b6f3c1e-8a4d-4f2b-9c7e-5d1a2b3c4d5e'
const EXIT = '127.0.0.12'
const RESOURCES = join(BUILD, 'tests', 'proxy_resources')
const SHOTS = join(BUILD, 'e2e-shots', 'media')
const LIMIT = 90000

let work, server, serverPort, ipPeer, ipPort, source, page

function startNode(script, args = []) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] })
  const events = []
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout })
    let hello = null
    lines.on('line', (l) => {
      if (hello === null) {
        hello = /^\d+$/.test(l) ? { port: Number(l) } : JSON.parse(l)
        resolve({ child, hello, events })
      } else {
        events.push(JSON.parse(l))
      }
    })
    child.on('exit', (c) => hello === null && reject(new Error(`${script} ended (${c})`)))
  })
}

async function waitPort(port) {
  await waitFor(`a listener on ${port}`, () =>
    new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => (s.end(), r(true)))
      s.on('error', () => r(false))
    }), LIMIT)
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tolvany-e2e-media-'))
  ipPeer = await startNode(join(ROOT, 'tests', 'peers', 'ipinfo', 'server.js'))
  ipPort = ipPeer.hello.port
  source = await startNode(join(ROOT, 'tests', 'peers', 'media', 'server.js'))
  serverPort = await freePort()
  writeFileSync(join(work, 'server.json'), JSON.stringify({
    log: { loglevel: 'warning' },
    inbounds: [{ listen: '127.0.0.1', port: serverPort, protocol: 'vmess', settings: { clients: [{ id: UUID, alterId: 0 }] } }],
    outbounds: [{ protocol: 'freedom', sendThrough: EXIT }],
  }))
  server = spawn('/usr/bin/v2ray', ['-config', join(work, 'server.json')], { stdio: 'ignore' })
  await waitPort(serverPort)
  page = join(work, 'player-page')
  execFileSync('npx', ['vite', 'build', '--config', 'connectors/testing/playerPage/vite.config.ts', '--outDir', page], {
    cwd: join(ROOT, 'ui'), stdio: 'ignore', timeout: 300000,
  })
  copyFileSync(join(ROOT, 'ui', 'splashscreen.html'), join(page, 'splashscreen.html'))
  mkdirSync(SHOTS, { recursive: true })
})

after(() => {
  server?.kill()
  ipPeer?.child.kill()
  source?.child.kill()
  if (work) rmSync(work, { recursive: true, force: true })
})

const vmessLink = () =>
  'vmess://' + Buffer.from(JSON.stringify({ v: '2', ps: 'media', add: '127.0.0.1', port: serverPort, id: UUID, aid: 0, net: 'tcp', type: 'none', tls: '' })).toString('base64')

test('an endless live FLV stream plays in the player element through the active proxy, stopping the player ends it, HLS goes the same way, and without a proxy FLV plays directly', async () => {
  const host = `127.0.0.1:${ipPort}`
  const home = makeHome({ proxy: { ads_host: host, ipinfo_host: host, yalala_host: host, echo_host: host } })
  const s = await launch(x.driver, { ...home.env, TOLVANY_RESOURCES: RESOURCES, TMPDIR: home.dir, TOLVANY_PAGE_DIR: page })
  const { browser } = s
  try {
    await waitFor('the test page', () => browser.execute(() => !!window.playerTest), LIMIT)
    // A window's close request ends the cores: the splash window is gone before one is started.
    await waitFor('the hand-off', () => {
      const w = windows(x.display.display)
      return w.main && !w.splashscreen
    }, LIMIT)
    // The proxy core keeps forwarding on the record's local port (as enabling a record does).
    const localPort = await freePort()
    const tested = await pageCall(browser, 'test_proxy', { proxy: vmessLink(), options: { channel: 'ads', timeout_secs: 60, port: localPort, kill: false } })
    assert.equal(tested.ok, true, JSON.stringify(tested))
    await browser.execute((rec) => localStorage.setItem('proxyList', JSON.stringify([rec])), {
      id: '1', name: 'media', protocol: 'vmess', server: '127.0.0.1', port: serverPort, username: UUID, password: '', url: vmessLink(),
      localPort, status: 'online', isActive: true, ip: EXIT, country: '',
    })

    const url = `http://127.0.0.1:${source.hello.port}/live.flv`
    const probe = await pageCall(browser, 'host:media.open', { url: url.replace('live.flv', 'finite?n=10'), proxyPort: localPort })
    assert.equal(probe.ok, true, JSON.stringify(probe))
    await browser.execute((url) => window.playerTest.play(url), url)
    await waitFor('the stream through the proxy', () => source.events.some((e) => e.event === 'request' && e.path === '/live.flv'), LIMIT)
    const req = source.events.find((e) => e.event === 'request' && e.path === '/live.flv')
    assert.equal(req.from, EXIT, JSON.stringify(source.events.filter((e) => e.event === 'request')))

    const state = () => browser.execute(() => {
      const v = document.querySelector('#livePlayer video')
      return { t: v ? v.currentTime : -1, ready: v ? v.readyState : -1, events: [...window.playerTest.events] }
    })
    await waitFor('the video to play', async () => (await state()).t > 0.5, LIMIT)
    const t0 = (await state()).t
    await sleep(10000)
    const later = await state()
    assert.ok(later.t - t0 > 7, `currentTime advanced ${later.t - t0} s in 10 s: ${JSON.stringify(later)}`)
    assert.ok(!later.events.some((e) => e.startsWith('engineFail') || e.startsWith('widgetError')), JSON.stringify(later.events))
    assert.equal(source.events.filter((e) => e.event === 'request' && e.path === '/live.flv').length, 1)
    await browser.saveScreenshot(join(SHOTS, 'playing.png'))
    // The picture is the source's (so WebKit decoded the H.264 it was carried).
    assertSourcePicture(await shownPicture(browser))

    // Destroying the player closes the carried stream, and with it the source's response.
    await browser.execute(() => window.playerTest.stop())
    await waitFor('the source to see its client go', () => source.events.some((e) => e.event === 'closed' && e.path === '/live.flv'), 15000)

    // hls.js's playlist and segment requests go through the proxy as well (its XHR loader's hook).
    await browser.execute((url) => window.playerTest.play(url), url.replace('live.flv', 'live/index.m3u8'))
    await waitFor('the HLS segments', () => source.events.some((e) => e.event === 'request' && e.path === '/live/seg1.ts'), LIMIT)
    const hls = source.events.filter((e) => e.event === 'request' && e.path.startsWith('/live/'))
    assert.deepEqual([...new Set(hls.map((e) => e.from))], [EXIT], JSON.stringify(hls))
    assert.ok((await state()).events.includes('engineOk'), JSON.stringify(await state()))
    await browser.execute(() => window.playerTest.stop())

    // With no active proxy the player's own loader fetches the stream directly, and it plays.
    await browser.execute(() => localStorage.setItem('proxyList', '[]'))
    await browser.execute((url) => window.playerTest.play(url), url)
    await waitFor('the direct stream', () => source.events.filter((e) => e.event === 'request' && e.path === '/live.flv').length === 2, LIMIT)
    const direct = source.events.filter((e) => e.event === 'request' && e.path === '/live.flv')[1]
    assert.equal(direct.from, '127.0.0.1')
    await waitFor('the direct video to play', async () => (await state()).t > 0.5, LIMIT)
    const d0 = (await state()).t
    await sleep(5000)
    const d1 = await state()
    assert.ok(d1.t - d0 > 3, `currentTime advanced ${d1.t - d0} s in 5 s: ${JSON.stringify(d1)}`)
    await browser.execute(() => window.playerTest.stop())
    await waitFor('the direct stream to end', () => source.events.filter((e) => e.event === 'closed' && e.path === '/live.flv').length === 2, 15000)
    assert.deepEqual(crashLines(s), [])
  } finally {
    await endSession(s)
    home.remove()
  }
})
