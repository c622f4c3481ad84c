// From the connect call to the first message item, with chromium not yet running: the TikTok
// connector (its browser commands answered here the way the core answers them: a debugging-port
// probe, the DevTools list, a chromium start with the core's switches) against a minimal script
// that starts the same chromium, attaches to the same tab over DevTools and waits for the same
// first push frame. Both use the loopback live site peer.
//   cd ui && npx vite-node ../bench/tiktok/connect.bench.ts [rounds]
import { spawn, type ChildProcess } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { performance } from 'node:perf_hooks'
import WebSocket from 'ws'
import { TiktokCdpConnection, type DevToolsSocket } from '@/connectors/tiktok/TiktokCdpConnection'
import { fakeTiktok } from '@/connectors/testing/tiktokFakes'
import { roomBoxes } from '@/connectors/testing/fakes'
import { browserTimers } from '@/connectors/douyin/SocketCli'

const require_ = createRequire(import.meta.url)
const { startLiveSite } = require_('../../tests/peers/tiktok/live_site.js')
const { pushFrame, roomKinds } = require_('../../tests/peers/tiktok/frames.js')
const ROUNDS = Number(process.argv[2] ?? 3)
const CHROMIUM = '/usr/bin/chromium'

const freePort = () =>
  new Promise<number>((resolve) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as net.AddressInfo
      s.close(() => resolve(port))
    })
  })
const listening = (port: number) =>
  new Promise<boolean>((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => (c.destroy(), resolve(true)))
    c.on('error', () => resolve(false))
  })

function startChromium(port: number, profile: string, url: string): ChildProcess {
  return spawn(
    CHROMIUM,
    [
      '--headless=new', '--no-sandbox', `--remote-debugging-port=${port}`, '--remote-debugging-address=127.0.0.1',
      '--remote-allow-origins=app://localhost', `--user-data-dir=${profile}`, '--no-first-run', '--no-default-browser-check', url,
    ],
    { stdio: 'ignore', detached: true },
  )
}
function stopChromium(c: ChildProcess | null) {
  if (!c?.pid) return
  try {
    process.kill(-c.pid, 'SIGKILL')
  } catch {
    // gone
  }
}
const pages = async (port: number) => ((await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()) as any[]).filter((p) => p.type === 'page')

async function connectorRound(room: string): Promise<number> {
  const port = await freePort()
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvany-bench-tk-'))
  let child: ChildProcess | null = null
  const f = fakeTiktok(() => '')
  f.ports.timers = browserTimers
  f.ports.now = () => Date.now()
  f.ports.openSocket = (url) => {
    const ws = new WebSocket(url, { origin: 'app://localhost' })
    ws.on('error', () => {})
    return ws as unknown as DevToolsSocket
  }
  // the program's first debugging port stands for this chromium's
  f.ports.invoke = async <T,>(cmd: string, args: Record<string, any>): Promise<T> => {
    const ours = (args.port ?? args.debuggingPort) === 26333
    switch (cmd) {
      case 'check_port_status':
        return (ours && (await listening(port)) ? '端口26333被占用且可连接' : `端口${args.port}未被占用`) as T
      case 'check_cdp_health':
        if (!ours) throw 'refused'
        return (await (await fetch(`http://127.0.0.1:${port}/json/version`)).text()) as T
      case 'get_chrome_pages':
        if (!ours) throw 'refused'
        return (await pages(port)).map((p) => ({ id: p.id, title: p.title, type: p.type, url: p.url, webSocketDebuggerUrl: p.webSocketDebuggerUrl ?? null })) as T
      case 'get_chrome_processes':
        return (child ? ['chromium'] : []) as T
      case 'kill_chrome_processes':
        stopChromium(child)
        child = null
        return '已终止1个Chrome相关进程' as T
      case 'start_chrome_with_proxy':
        child = startChromium(port, profile, args.url)
        return '浏览器启动成功' as T
    }
    throw `unexpected ${cmd}`
  }
  const boxes = roomBoxes()
  const c = new TiktokCdpConnection(boxes.liveInfo, boxes.messageList, boxes.checkList, f.ports)
  const t0 = performance.now()
  void c.startListen(room).catch(() => {})
  while (boxes.messageList.value.length === 0) {
    if (performance.now() - t0 > 90000) throw new Error('connector: no item')
    await new Promise((r) => setTimeout(r, 5))
  }
  const ms = performance.now() - t0
  c.cleanup()
  stopChromium(child)
  fs.rmSync(profile, { recursive: true, force: true })
  return ms
}

async function plainRound(room: string): Promise<number> {
  const port = await freePort()
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvany-bench-tk-'))
  const t0 = performance.now()
  const child = startChromium(port, profile, room)
  let tab: any = null
  while (!tab) {
    try {
      tab = (await pages(port)).find((p) => p.webSocketDebuggerUrl)
    } catch {
      // not up yet
    }
    if (!tab) await new Promise((r) => setTimeout(r, 20))
  }
  await new Promise<void>((resolve, reject) => {
    const ws = new WebSocket(tab.webSocketDebuggerUrl, { origin: 'app://localhost' })
    ws.on('error', reject)
    ws.on('open', () => {
      ws.send(JSON.stringify({ id: 1, method: 'Network.enable' }))
      ws.send(JSON.stringify({ id: 2, method: 'Page.navigate', params: { url: room } }))
    })
    ws.on('message', (d) => {
      const m = JSON.parse(String(d))
      if (m.method === 'Network.webSocketFrameReceived') {
        ws.terminate()
        resolve()
      }
    })
  })
  const ms = performance.now() - t0
  stopChromium(child)
  fs.rmSync(profile, { recursive: true, force: true })
  return ms
}

const frames = Array.from({ length: 600 }, (_, i) => pushFrame(roomKinds(` ${i}`)))
const site = await startLiveSite({ frames, intervalMs: 50 })
const room = site.url('/@peerhost/live')
const connector: number[] = []
const plain: number[] = []
for (let r = 0; r < ROUNDS; r++) {
  plain.push(await plainRound(room))
  connector.push(await connectorRound(room))
}
await site.stop()
const med = (a: number[]) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)]
console.log(JSON.stringify({
  rounds: ROUNDS,
  connectorMs: Math.round(med(connector)),
  plainMs: Math.round(med(plain)),
  ratio: +(med(connector) / med(plain)).toFixed(2),
  connectorAll: connector.map(Math.round),
  plainAll: plain.map(Math.round),
}))
process.exit(0)
