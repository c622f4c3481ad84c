// The speech-server peers (tests/peers/speech) and speech-client ports that reach them through the
// real core: the window host's HTTP page service and the file and download commands run in the
// `tolvany-call` test tool, answered to the page's own wrappers (ui/host). Waits between retries
// are recorded, not slept. Test-only.
import { spawn, type ChildProcess } from 'node:child_process'
import nodeHttp from 'node:http'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { URL as NodeURL, fileURLToPath } from 'node:url'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { callCore } from '@/live/testing/coreFiles'
import type { SpeechSettings } from '@/base/settings'
import { hostSpeechPorts, type SpeechPorts } from '../clients/ports'

const peerDir = fileURLToPath(new NodeURL('../../../tests/peers/speech/', import.meta.url))

export interface PeerRequest {
  method: string
  path: string
  query: string
  headers: Record<string, string>
  json?: any
  keys?: string[]
  upload?: { field: string; filename: string; contentType: string; size: number; sha1: string }
}

export type PeerAnswer = { status: number; body?: string; type?: string } | { destroy: true }

export interface SpeechPeer {
  port: number
  base: string
  requests(): Promise<PeerRequest[]>
  script(path: string, ...answers: PeerAnswer[]): Promise<void>
  post(path: string): Promise<void>
  stop(): void
}

// Node's own client: the page's fetch in the test window would apply the page's origin rules.
function peerCall(port: number, method: string, path: string, body?: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const req = nodeHttp.request({ host: '127.0.0.1', port, method, path }, (res) => {
      const chunks: Buffer[] = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
    })
    req.on('error', reject)
    req.end(body)
  })
}

export async function startSpeechPeer(script: 'gradio_server.js' | 'gpt_sovits_server.js', args: string[] = []): Promise<SpeechPeer> {
  const child: ChildProcess = spawn(process.execPath, [join(peerDir, script), ...args], { stdio: ['ignore', 'pipe', 'inherit'] })
  const port = await new Promise<number>((resolve, reject) => {
    let buf = ''
    child.stdout!.on('data', (d) => {
      buf += d
      const nl = buf.indexOf('\n')
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)).port)
    })
    child.on('exit', (code) => reject(new Error(`${script} ended (${code})`)))
  })
  child.stdout!.resume()
  const base = `http://127.0.0.1:${port}`
  return {
    port,
    base,
    requests: async () => JSON.parse(await peerCall(port, 'GET', '/__peer/requests')),
    script: async (path, ...answers) => void (await peerCall(port, 'POST', '/__peer/script', JSON.stringify({ path, answers }))),
    post: async (path) => void (await peerCall(port, 'POST', path)),
    stop: () => void child.kill('SIGTERM'),
  }
}

const CORE_CALLS = ['host:http.fetch', 'write_file_bytes', 'read_audio_file', 'file_exists', 'ensure_directory_exists', 'download_m3u8_to_mp3']

export interface CoreSpeech {
  ports: SpeechPorts
  host: FakeHost
  sleeps: number[]
  logs: string[]
  storage: Map<string, string>
  /** a folder of this run, removed by `restore` */
  dir: string
  restore(): void
}

/** Ports on the real core; `settings` fills the page settings, the cache folder is in `dir`. */
export function coreSpeechPorts(settings: Partial<SpeechSettings>): CoreSpeech {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-speech-'))
  const handlers: Record<string, (a: Record<string, any>) => unknown> = {}
  for (const cmd of CORE_CALLS) handlers[cmd] = (a) => callCore(cmd, a)
  const host = installFakeHost(handlers)
  const storage = new Map<string, string>()
  const sleeps: number[] = []
  const logs: string[] = []
  const full: SpeechSettings = {
    fish_speech_base_url: '',
    cosy_voice_base_url: '',
    gpt_sovits_base_url: '',
    local_model_base_url: '',
    s1_sample_url: '',
    default_ref_audio: '',
    ...settings,
  }
  const ports: SpeechPorts = {
    ...hostSpeechPorts(),
    appCacheDir: async () => join(dir, 'cache'),
    settings: async () => full,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    sleep: async (ms) => void sleeps.push(ms),
    log: (m) => void logs.push(m),
  }
  return {
    ports,
    host,
    sleeps,
    logs,
    storage,
    dir,
    restore: () => {
      host.restore()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
