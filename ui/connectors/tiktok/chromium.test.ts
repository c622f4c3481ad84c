// @vitest-environment node
// The connector against Debian's chromium: it attaches to a real tab over DevTools (with the
// program page's origin), navigates it to the loopback live site, reads the room's record from the
// page, and decodes the push frames that the tab itself receives from the site's push channel.
// The browser commands are answered by asking this chromium's endpoint, as the core does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { spawn, type ChildProcess } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import WebSocket from 'ws'
import { TiktokCdpConnection, type DevToolsSocket } from './TiktokCdpConnection'
import { fakeTiktok } from '../testing/tiktokFakes'
import { roomBoxes } from '../testing/fakes'
import { browserTimers } from '../douyin/SocketCli'
import { until } from '../testing/clock'

const require_ = createRequire(import.meta.url)
const { startLiveSite } = require_('../../../tests/peers/tiktok/live_site.js')
const { pushFrame, roomKinds } = require_('../../../tests/peers/tiktok/frames.js')

const CHROMIUM = '/usr/bin/chromium'

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as net.AddressInfo
      s.close(() => resolve(port))
    })
  })
}

describe.skipIf(!fs.existsSync(CHROMIUM))('against chromium', () => {
  let browser: ChildProcess
  let profile: string
  let cdpPort: number
  let site: any

  beforeAll(async () => {
    cdpPort = await freePort()
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvany-tiktok-chromium-'))
    browser = spawn(
      CHROMIUM,
      [
        '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
        `--remote-debugging-port=${cdpPort}`, '--remote-allow-origins=app://localhost', `--user-data-dir=${profile}`,
        'about:blank',
      ],
      { stdio: 'ignore', detached: true },
    )
    const t0 = Date.now()
    for (;;) {
      try {
        const r = await fetch(`http://127.0.0.1:${cdpPort}/json/list`)
        const list = (await r.json()) as any[]
        if (list.some((p) => p.type === 'page')) break
      } catch {
        // not up yet
      }
      if (Date.now() - t0 > 30000) throw new Error('chromium did not come up')
      await new Promise((r) => setTimeout(r, 200))
    }
  })

  afterAll(async () => {
    await site?.stop()
    if (browser?.pid) {
      try {
        process.kill(-browser.pid, 'SIGTERM')
      } catch {
        // gone already
      }
      await new Promise((r) => setTimeout(r, 500))
      try {
        process.kill(-browser.pid, 'SIGKILL')
      } catch {
        // gone
      }
    }
    fs.rmSync(profile, { recursive: true, force: true })
  })

  function connector() {
    const f = fakeTiktok(() => '')
    const raw: any[] = []
    f.ports.timers = browserTimers
    f.ports.now = () => Date.now()
    // the core's answers, from this chromium (which the connector reaches as if on 26333)
    f.ports.invoke = async <T,>(cmd: string, args: Record<string, any>): Promise<T> => {
      f.calls.push({ cmd, args })
      const ours = args.port === 26333 || args.debuggingPort === 26333
      if (cmd === 'check_port_status') return (ours ? `端口${args.port}被占用且可连接` : `端口${args.port}未被占用`) as T
      if (!ours) throw `CDP端口${args.debuggingPort}连接失败`
      const r = await fetch(`http://127.0.0.1:${cdpPort}/json/${cmd === 'check_cdp_health' ? 'version' : 'list'}`)
      if (cmd === 'check_cdp_health') return (await r.text()) as T
      const list = (await r.json()) as any[]
      return list
        .filter((p) => p.type === 'page')
        .map((p) => ({ id: p.id, title: p.title, type: p.type, url: p.url, webSocketDebuggerUrl: p.webSocketDebuggerUrl ?? null })) as T
    }
    f.ports.openSocket = (url) => {
      const ws = new WebSocket(url, { origin: 'app://localhost' })
      ws.on('error', () => {})
      ws.on('message', (d) => raw.push(JSON.parse(String(d))))
      return ws as unknown as DevToolsSocket
    }
    const boxes = roomBoxes()
    const c = new TiktokCdpConnection(boxes.liveInfo, boxes.messageList, boxes.checkList, f.ports)
    return { f, c, raw, ...boxes }
  }

  it('reads the room, receives the tab push frames as items, and times the tab websockets in DevTools units', async () => {
    const frames = [pushFrame(roomKinds(' 1')), pushFrame(roomKinds(' 2'), { outerGzip: true })]
    site = await startLiveSite({ frames, intervalMs: 100, closeAfterMs: 1500 })
    const s = connector()
    const room = site.url('/@peerhost/live')
    await s.c.startListen(room)
    expect(s.liveInfo.value).toMatchObject({ uid: 'MS4wPEER', status: 1, name: 'Peer Host', title: 'Peer live', customer: 42, roomId: '7400000000000000001' })
    expect(s.f.texts('success')).toContain('成功获取直播间信息: Peer Host')

    await until(() => s.messageList.value.length === 8, 20000, 'items from the tab')
    expect(s.messageList.value.map((m) => [m.type, m.name, m.msg])).toEqual(
      [' 1', ' 2'].flatMap((tag) => [
        ['chat', 'Alice', `hello${tag}`],
        ['like', 'Bob', '为主播点赞了'],
        ['gift', 'Carol', '送出Rose x3个'],
        ['comein', 'Dave', '来了'],
      ]),
    )
    // the like count that events built survives the room data read after the page load
    expect(s.liveInfo.value).toMatchObject({ totalLike: '12345', name: 'Peer Host' })

    // the site closes its push channel after 1.5 s: the record's lifetime is in milliseconds
    await until(() => s.c.webSocketConnections.some((r) => r.closed), 20000, 'websocket closed')
    const rec = s.c.webSocketConnections.find((r) => r.closed)!
    expect(rec.duration).toBeGreaterThan(1000)
    expect(rec.duration).toBeLessThan(15000)
    // what chromium really sends: no time on webSocketCreated, monotonic seconds on the handshake
    const created = s.raw.find((m) => m.method === 'Network.webSocketCreated')
    expect(created.params.timestamp).toBeUndefined()
    const handshake = s.raw.find((m) => m.method === 'Network.webSocketWillSendHandshakeRequest')
    expect(typeof handshake.params.timestamp).toBe('number')
    // chromium has no frame-tracking switch: it answers that request with its "wasn't found"
    // error (frames are reported once Network is enabled), and the connector goes on
    expect(s.raw.find((m) => m.id === 4 && m.error)?.error).toEqual({
      code: -32601,
      message: "'Network.setWebSocketFrameTracking' wasn't found",
    })
    expect(s.c.ws?.readyState).toBe(1)
    s.c.cleanup()
  }, 60000)
})
