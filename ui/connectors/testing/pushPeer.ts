// Starts the loopback push peer (tests/peers/douyin/push_server.js) with a CA made for this run,
// and gives a websocket port that speaks to it the way the host's extension does. Test-only.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import vm from 'node:vm'
import { URL as NodeURL, fileURLToPath } from 'node:url'
import WebSocket from 'ws'
import type { WsConnect, WsMessage } from '@/host/websocket'
import { signatureInput, stubDigest } from '../douyin/signature'

const peerDir = fileURLToPath(new NodeURL('../../../tests/peers/douyin/', import.meta.url))
const publicDir = fileURLToPath(new NodeURL('../../public/', import.meta.url))

export interface PushPeer {
  host: string
  events: any[]
  /** resolves with the first event matching `pred` (also one already seen) */
  waitFor(pred: (e: any) => boolean, timeoutMs?: number): Promise<any>
  control(p: string, body?: unknown): Promise<void>
  connect: WsConnect
  stop(): void
}

/** The stand-in signer's output for a room and visitor. */
export function standInSignature(roomId: string, uniqueId: string): string {
  const world: any = {}
  vm.runInNewContext(fs.readFileSync(path.join(publicDir, 'webmssdk.js'), 'utf8'), { window: world })
  return world.byted_acrawler.frontierSign({ 'X-MS-STUB': stubDigest(signatureInput(roomId, uniqueId)) })['X-Bogus']
}

export async function startPushPeer(room: string, unique: string, ttwid: string): Promise<PushPeer> {
  const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvany-douyin-'))
  execFileSync('/bin/sh', [path.join(peerDir, 'make_certs.sh'), certDir])
  const ca = fs.readFileSync(path.join(certDir, 'ca.pem'))
  const args = [path.join(peerDir, 'push_server.js'), '--certs', certDir, '--room', room, '--unique', unique, '--ttwid', ttwid]
  const child: ChildProcess = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const events: any[] = []
  const waiters: { pred: (e: any) => boolean; resolve: (e: any) => void }[] = []
  const ports = await new Promise<{ port: number; control: number }>((resolve, reject) => {
    let buf = ''
    let first = true
    child.stdout!.on('data', (d) => {
      buf += d
      let nl
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = JSON.parse(buf.slice(0, nl))
        buf = buf.slice(nl + 1)
        if (first) {
          first = false
          resolve(line)
          continue
        }
        events.push(line)
        for (const w of [...waiters]) if (w.pred(line)) waiters.splice(waiters.indexOf(w), 1) && w.resolve(line)
      }
    })
    child.on('exit', (code) => reject(new Error(`push peer ended (${code})`)))
  })
  const control = (p: string, body: unknown = {}) =>
    new Promise<void>((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: ports.control, path: p, method: 'POST' }, (res) => {
        res.resume()
        res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`peer control ${p}: ${res.statusCode}`))))
      })
      req.on('error', reject)
      req.end(JSON.stringify(body))
    })
  let next = 1
  const connect: WsConnect = (url, listener, options) =>
    new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { headers: Object.fromEntries(options?.headers ?? []), ca })
      const id = next++
      ws.on('open', () =>
        resolve({
          id,
          send: async (m: WsMessage) => {
            if (m.type === 'Binary') ws.send(Buffer.from(m.data as Uint8Array))
            else if (m.type === 'Text') ws.send(m.data)
            else if (m.type === 'Close') ws.close(m.data?.code ?? 1000, m.data?.reason ?? '')
          },
        }),
      )
      ws.on('message', (data: Buffer, isBinary: boolean) =>
        listener(isBinary ? { type: 'Binary', data: new Uint8Array(data) } : { type: 'Text', data: data.toString() }),
      )
      ws.on('close', (code: number, reason: Buffer) => listener({ type: 'Close', data: { code, reason: reason.toString() } }))
      ws.on('error', (e) => reject(String(e)))
    })
  return {
    host: `127.0.0.1:${ports.port}`,
    events,
    waitFor: (pred, timeoutMs = 60000) => {
      const seen = events.find(pred)
      if (seen) return Promise.resolve(seen)
      return new Promise((resolve, reject) => {
        const w = { pred, resolve }
        waiters.push(w)
        setTimeout(() => reject(new Error('push peer event did not come')), timeoutMs)
      })
    },
    control,
    connect,
    stop: () => {
      child.kill()
      fs.rmSync(certDir, { recursive: true, force: true })
    },
  }
}
