// The TikTok live site as the program reaches it: by its name, www.tiktok.test, through the active
// proxy. The site (room page and push channel, tests/peers/tiktok) listens on loopback; a VMess
// server of Debian's v2ray stands in for the host's proxy server and is the only place where the
// name means anything (its DNS hosts map it to 127.0.0.1, its freedom outbound resolves names
// through that DNS). The program's own core (resources/core/xray, Debian's v2ray behind it) holds
// the active record's local HTTP port, so the path is chromium -> local port -> the program's core
// -> VMess -> the server -> the site. The server carries nothing but the site and loopback
// addresses: whatever else chromium asks for ends in a blackhole, so no traffic leaves the machine.
// The room streams from a pull host of the site's domain (STREAM_NAME): an endless live FLV of real
// H.264 pictures (tests/peers/media), its address in the room data as the site gives it (http://,
// no port), which the tab's page fetches over plain HTTP and the connector's player over HTTPS. The
// server alone knows that name too: it carries port 80 to the source's plain listener and port 443
// to its TLS one, whose certificate comes from a CA made for the run (`env` names it to the program).
// An IP-information peer answers the availability check that enabling a record runs.
// Shared by the connector's end-to-end test and the whole-product test.
import { execFileSync, spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, coreProcesses, freePort, startNodePeer, waitFor } from './harness.mjs'

const require = createRequire(import.meta.url)
const PEERS = join(ROOT, 'tests', 'peers')
const { startLiveSite } = require(join(PEERS, 'tiktok', 'live_site.js'))
export const { pushFrame, roomKinds } = require(join(PEERS, 'tiktok', 'frames.js'))

export const SITE_NAME = 'www.tiktok.test'
/** The site's domain as the page's setting names it (it picks the TikTok connector by it). */
export const SITE_DOMAIN = 'tiktok.test'
/** The stream's pull host. */
export const STREAM_NAME = 'pull-flv.tiktok.test'
const UUID = '6f1d2c3b-4a5e-4f60-8b7c-9d0e1f2a3b4c'
export const LIMIT = 90000

function startIpPeer() {
  const p = startNodePeer([join(PEERS, 'ipinfo', 'server.js')])
  return p.ready.then((port) => ({ port, stop: p.stop }))
}

/**
 * The FLV source with TLS for STREAM_NAME: {port, tlsPort, events, ca, stop}; `events` are the
 * source's request and close events (tests/peers/media/server.js), `ca` the CA file to trust.
 */
function startStreamSource(dir) {
  const certs = join(dir, 'certs')
  execFileSync('sh', [join(PEERS, 'tls', 'make_ca.sh'), certs, 'server', `DNS:${STREAM_NAME}`], { stdio: 'ignore' })
  const p = startNodePeer([join(PEERS, 'media', 'server.js'), '--tls', certs])
  return p.ready.then((hello) => ({ ...hello, events: p.events, ca: join(certs, 'ca.pem'), stop: p.stop }))
}

export async function waitPort(port, ms = LIMIT) {
  await waitFor(`a listener on ${port}`, () =>
    new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => (s.end(), r(true)))
      s.on('error', () => r(false))
    }), ms)
}

/** The proxy server: VMess in, the site's name mapped to loopback, everything else blocked. */
async function startProxyServer(dir, stream) {
  const port = await freePort()
  const cfg = {
    log: { loglevel: 'warning' },
    dns: { hosts: { [SITE_NAME]: '127.0.0.1' } },
    inbounds: [{ listen: '127.0.0.1', port, protocol: 'vmess', settings: { clients: [{ id: UUID, alterId: 0 }] } }],
    outbounds: [
      { tag: 'direct', protocol: 'freedom', settings: { domainStrategy: 'UseIP' } },
      { tag: 'stream-http', protocol: 'freedom', settings: { redirect: `127.0.0.1:${stream.port}` } },
      { tag: 'stream-https', protocol: 'freedom', settings: { redirect: `127.0.0.1:${stream.tlsPort}` } },
      { tag: 'block', protocol: 'blackhole' },
    ],
    routing: {
      domainStrategy: 'AsIs',
      rules: [
        { type: 'field', domain: [`full:${STREAM_NAME}`], port: '80', outboundTag: 'stream-http' },
        { type: 'field', domain: [`full:${STREAM_NAME}`], port: '443', outboundTag: 'stream-https' },
        { type: 'field', domain: [`full:${SITE_NAME}`], outboundTag: 'direct' },
        { type: 'field', ip: ['127.0.0.0/8'], outboundTag: 'direct' },
        { type: 'field', network: 'tcp,udp', outboundTag: 'block' },
      ],
    },
  }
  const file = join(dir, 'server.json')
  writeFileSync(file, JSON.stringify(cfg))
  // Started as "v2ray": the program's core sweep ends processes of its own core only.
  const child = spawn('/usr/bin/v2ray', ['-config', file], { stdio: 'ignore' })
  await waitPort(port)
  return { port, stop: () => child.kill() }
}

/**
 * Starts the site (`frames`, `intervalMs` as `startLiveSite` takes them) with its stream source,
 * the proxy server and the IP peer. Returns {site, stream, room, link, env, settings(extra), stop}:
 * `stream` is the source ({events, url}: the address the room data names), `room` the room's
 * address by name, `link` the VMess link of the proxy server, `env` what the program's environment
 * needs (the run's CA), `settings` the program's settings pointing at them.
 */
export async function startTiktokPeers({ frames, intervalMs } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-tiktok-'))
  const source = await startStreamSource(dir)
  const stream = { ...source, url: `http://${STREAM_NAME}/live.flv` }
  const [site, proxy, ip] = await Promise.all([
    startLiveSite({ frames, intervalMs, stream: stream.url }), startProxyServer(dir, source), startIpPeer(),
  ])
  const link =
    'vmess://' +
    Buffer.from(JSON.stringify({ v: '2', ps: 'tk', add: '127.0.0.1', port: proxy.port, id: UUID, aid: 0, net: 'tcp', type: 'none', tls: '' })).toString('base64')
  const ipHost = `127.0.0.1:${ip.port}`
  return {
    site,
    stream,
    serverPort: proxy.port,
    room: `http://${SITE_NAME}:${site.port}/@peerhost/live`,
    link,
    env: { CURL_CA_BUNDLE: source.ca },
    settings(extra = {}) {
      return {
        ...extra,
        page: { ...(extra.page ?? {}), connectors: { ...(extra.page?.connectors ?? {}), tiktok_domain: SITE_DOMAIN } },
        proxy: { ...(extra.proxy ?? {}), ads_host: ipHost, ipinfo_host: ipHost, yalala_host: ipHost, echo_host: ipHost },
      }
    },
    async stop() {
      proxy.stop()
      ip.stop()
      source.stop()
      await site.stop()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

/** A proxy record of the list for the peers' link, not yet enabled, on a free local port. */
export async function proxyRecord(peers, name = 'TikTok line') {
  return {
    id: '1700000000001', name, protocol: 'vmess', server: '127.0.0.1', port: peers.serverPort, username: UUID, password: '',
    url: peers.link, localPort: await freePort(), status: 'offline', isActive: false, ip: '', country: '',
  }
}

/** The executables of those processes. */
export const coreExecutables = (port) =>
  coreProcesses(port).map((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`)
    } catch {
      return ''
    }
  })

/** Cell texts of the proxy list's row with this name. */
export const proxyRow = (browser, name) =>
  browser.execute((name) => {
    const tr = [...document.querySelectorAll('.proxy-list__table .el-table__body-wrapper tbody tr')].find(
      (r) => r.querySelector('.proxy-list__name')?.textContent === name,
    )
    return tr ? [...tr.querySelectorAll('td')].slice(0, 8).map((td) => td.textContent.trim()) : null
  }, name)

/** Opens a page of the menu by its key, with a click on the menu item (again while an overlay fades out over it). */
export async function openMenu(browser, key) {
  const item = await browser.$(`.menu-item[data-key="${key}"]`)
  await item.waitForDisplayed({ timeout: LIMIT })
  await waitFor(`the menu item ${key} clicked`, () => item.click().then(() => true), 15000)
}

/** Adds a record on the proxy list with its dialog, typing the name and the link, as the host does. */
export async function addOnList(browser, name, link) {
  await openMenu(browser, 'proxyList')
  await waitFor('the proxy list', () => browser.execute(() => !!document.querySelector('.proxy-list .el-table')), LIMIT)
  await (await browser.$('.proxy-list__add')).click()
  const field = await browser.$('.proxy-edit input[name="name"]')
  await field.waitForDisplayed({ timeout: LIMIT })
  await field.setValue(name)
  await (await browser.$('.proxy-edit textarea[name="url"]')).setValue(link)
  const port = await browser.$('.proxy-edit input[name="localPort"]')
  await port.clearValue()
  await port.setValue('0') // the core picks a free port
  await (await browser.$('.proxy-edit__save')).click()
  await waitFor('the tested row', async () => (await proxyRow(browser, name))?.[6] === '可用', LIMIT)
  await waitFor('the dialog to close', () =>
    browser.execute(() => document.querySelector('.proxy-edit')?.closest('.el-overlay')?.style.display === 'none'), LIMIT)
}

/**
 * Enables the record named `name` on the proxy list with its button, as the host does, and waits
 * until it forwards (its core running on the local port); back on the live room afterwards.
 */
export async function enableOnList(browser, name) {
  if (!(await browser.execute(() => document.querySelector('.proxy-list .el-table')?.offsetParent))) await openMenu(browser, 'proxyList')
  await waitFor('the row', async () => (await proxyRow(browser, name)) !== null, LIMIT)
  const toggle = await waitFor('the enable button', async () => {
    for (const b of await browser.$$('.proxy-list__toggle')) if (await b.isDisplayed()) return b
    return null
  }, LIMIT)
  await waitFor('the enable button clicked', () => toggle.click().then(() => true), 15000)
  const on = await waitFor('forwarding on', async () => {
    const r = await proxyRow(browser, name)
    return r && r[7] === '已开启' ? r : null
  }, LIMIT)
  const rec = await waitFor('the record active and online', async () => {
    const list = await browser.execute(() => JSON.parse(localStorage.getItem('proxyList') ?? '[]'))
    return list.find((p) => p.name === name && p.isActive && p.status === 'online')
  }, LIMIT)
  await waitFor('the core on the local port', () => coreProcesses(rec.localPort).length > 0, LIMIT)
  await openMenu(browser, 'liveRoom')
  await waitFor('the live-room page', () => browser.execute(() => !!document.querySelector('.live-room__address input')), LIMIT)
  return { row: on, record: rec }
}

