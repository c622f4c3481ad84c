// Starts the loopback account peer (tests/peers/account) with a CA made for this run, and gives
// an HTTP port for the account client that trusts that CA and reads bodies as the core's HTTP
// service does. Test-only.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { URL as NodeURL, fileURLToPath } from 'node:url'
import type { HttpPort } from '../account/server'

const peerDir = fileURLToPath(new NodeURL('../../../tests/peers/account/', import.meta.url))

export interface AccountPeer {
  base: string
  ca: Buffer
  certDir: string
  http: HttpPort
  /** the next request to `path` gets this raw reply */
  next(path: string, status: number, body: string, contentType?: string): Promise<void>
  /** that token is refused by GET /user with `message` */
  expire(token: string, message: string): Promise<void>
  requests(): Promise<{ method: string; path: string; headers: Record<string, string>; body: string }[]>
  stop(): void
}

function rawRequest(ca: Buffer, url: string, method: string, headers: Record<string, string>, body?: string) {
  return new Promise<{ status: number; text: string }>((resolve, reject) => {
    const req = https.request(url, { method, headers, ca }, (res) => {
      const chunks: Buffer[] = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, text: Buffer.concat(chunks).toString('utf8') }))
    })
    req.on('error', (e) => reject(`error sending request for url (${url}): ${e.message}`))
    if (body !== undefined) req.write(body)
    req.end()
  })
}

/** Reads a body the way the host's HTTP service does for the JSON response type. */
export function readAsServiceJson(url: string, status: number, text: string): unknown {
  const ok = status >= 200 && status < 300
  try {
    return JSON.parse(text.startsWith('\uFEFF') ? text.slice(1) : text)
  } catch {
    if (ok && text.trim() === '') return {}
    if (ok) throw `failed to parse the response of ${url} as JSON`
    return text
  }
}

export async function startAccountPeer(users: string[] = []): Promise<AccountPeer> {
  const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvany-account-'))
  execFileSync('/bin/sh', [path.join(peerDir, 'make_certs.sh'), certDir])
  const ca = fs.readFileSync(path.join(certDir, 'ca.pem'))
  const args = [path.join(peerDir, 'server.mjs'), certDir]
  for (const u of users) args.push('--user', u)
  const child: ChildProcess = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const port = await new Promise<number>((resolve, reject) => {
    let buf = ''
    child.stdout!.on('data', (d) => {
      buf += d
      const nl = buf.indexOf('\n')
      if (nl >= 0) resolve(Number(buf.slice(0, nl)))
    })
    child.on('exit', (code) => reject(new Error(`account peer ended (${code})`)))
  })
  // The address the peer listens on: "localhost" may resolve to ::1 first.
  const base = `https://127.0.0.1:${port}`
  const control = async (p: string, body: unknown) => {
    const r = await rawRequest(ca, base + p, 'POST', { 'content-type': 'application/json' }, JSON.stringify(body))
    if (r.status !== 200) throw new Error(`peer control ${p}: ${r.status}`)
  }
  const http: HttpPort = async (url, init) => {
    const body = init.body === undefined ? undefined : JSON.stringify(init.body)
    const r = await rawRequest(ca, url, init.method, init.headers, body)
    return { status: r.status, ok: r.status >= 200 && r.status < 300, data: readAsServiceJson(url, r.status, r.text) }
  }
  return {
    base,
    ca,
    certDir,
    http,
    next: (p, status, body, contentType = 'application/json') => control('/__peer/next', { path: p, status, body, contentType }),
    expire: (token, message) => control('/__peer/expire', { token, message }),
    async requests() {
      const r = await rawRequest(ca, base + '/__peer/requests', 'GET', {})
      return JSON.parse(r.text).data
    },
    stop() {
      child.stdin!.end()
      child.kill()
      fs.rmSync(certDir, { recursive: true, force: true })
    },
  }
}
