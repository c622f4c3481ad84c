// Peers and the page of the live-engine end-to-end test and benchmark: the chat peer, the
// read-aloud peer and the smallest page over the engine (fixtures/live-engine), built from the
// page's own sources.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { ROOT, FIXTURES, startNodePeer } from './harness.mjs'

const PEERS = join(ROOT, 'tests', 'peers')

/** The page of fixtures/live-engine built with the page's sources. */
export async function buildLivePage() {
  const ui = join(ROOT, 'ui')
  const { build } = await import(pathToFileURL(join(ui, 'node_modules', 'vite', 'dist', 'node', 'index.js')).href)
  const src = join(FIXTURES, 'live-engine')
  const out = mkdtempSync(join(tmpdir(), 'tolvany-e2e-live-page-'))
  await build({
    root: src,
    configFile: false,
    logLevel: 'warn',
    base: '/',
    resolve: { alias: { '@': ui } },
    build: {
      outDir: out,
      emptyOutDir: true,
      chunkSizeWarningLimit: 8192,
      rollupOptions: { input: { index: join(src, 'index.html'), splashscreen: join(src, 'splashscreen.html') } },
    },
  })
  return out
}

/** A peer started as the harness starts it, once its first line is read. */
async function startNode(args, env = {}) {
  const p = startNodePeer(args, env)
  return { first: await p.ready, events: p.events, stop: () => p.child.kill() }
}

export async function startChatPeer() {
  const certs = mkdtempSync(join(tmpdir(), 'tolvany-e2e-chat-'))
  execFileSync('/bin/sh', [join(PEERS, 'ai', 'make_certs.sh'), certs], { stdio: 'ignore' })
  const p = await startNode([join(PEERS, 'ai', 'server.js'), certs])
  const base = `http://127.0.0.1:${p.first.http}`
  return {
    base,
    /** the peer's control port (POST /script, /reset) */
    control: p.first.control,
    requests: async () => (await fetch(`http://127.0.0.1:${p.first.control}/requests`)).json(),
    stop: () => (p.stop(), rmSync(certs, { recursive: true, force: true })),
  }
}

/**
 * The read-aloud peer with its real mp3 (or `audio`, a file it serves instead) and the core's token
 * values. It ends by itself after `lifeSeconds` (the peer's own default, 10 minutes, when left out).
 */
export async function startReadAloudPeer(audio, { lifeSeconds } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-tts-'))
  execFileSync('/bin/sh', [join(PEERS, 'edge_tts', 'make_fixtures.sh'), dir], { stdio: 'ignore' })
  const source = readFileSync(join(ROOT, 'src', 'core', 'settings_defaults.cpp'), 'utf8')
  const defaults = JSON.parse(source.slice(source.indexOf('R"json(') + 7, source.indexOf(')json"')))
  const e = defaults.edge_tts
  writeFileSync(join(dir, 'values.json'), JSON.stringify(e.token))
  const p = await startNode([
    join(PEERS, 'edge_tts', 'server.js'),
    ...['--certs', dir, '--audio', audio ?? join(dir, 'speech.mp3'), '--values', join(dir, 'values.json')],
    ...['--client-token', e.trusted_client_token, '--origin', e.origin, '--version', e.browser_version],
    ...['--host', 'auto', '--scenario', 'ok'],
    ...(lifeSeconds ? ['--max-life', String(lifeSeconds)] : []),
  ], { NODE_EXTRA_CA_CERTS: join(dir, 'ca.pem') })
  return {
    port: Number(p.first),
    ca: join(dir, 'ca.pem'),
    /** syntheses asked for so far */
    requests: () => p.events.filter((e) => JSON.stringify(e).includes('"ssml"')).length,
    stop: () => (p.stop(), rmSync(dir, { recursive: true, force: true })),
  }
}

/** The program's settings pointing at the peers. */
export function liveSettings(chat, speech) {
  return {
    page: { live: { chat_url: `${chat.base}/compatible-mode/v1/chat/completions` } },
    http: { chat_service_domain: '127.0.0.1' },
    edge_tts: { host: 'localhost', port: speech.port },
  }
}

/** A WAV file of a 440 Hz tone. */
export function wav(seconds, rate = 22050) {
  const n = Math.round(seconds * rate)
  const b = Buffer.alloc(44 + n * 2)
  b.write('RIFF', 0)
  b.writeUInt32LE(36 + n * 2, 4)
  b.write('WAVEfmt ', 8)
  b.writeUInt32LE(16, 16)
  b.writeUInt16LE(1, 20)
  b.writeUInt16LE(1, 22)
  b.writeUInt32LE(rate, 24)
  b.writeUInt32LE(rate * 2, 28)
  b.writeUInt16LE(2, 32)
  b.writeUInt16LE(16, 34)
  b.write('data', 36)
  b.writeUInt32LE(n * 2, 40)
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2)
  return b
}
