// The proxy pages in the real program, with Debian's v2ray as the proxy core (behind the core
// wrapper of the proxy tests) and as a local VMess server whose outgoing connections leave from
// 127.0.0.12, so the IP-information peer reports that address as the exit address.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, readlinkSync, writeFileSync, copyFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import http from 'node:http'
import net from 'node:net'
import { ROOT, BUILD, useDisplayAndDriver, launch, makeHome, endSession, freePort, sleep, windows, waitFor as waitUntil, crashLines, coreProcesses } from './harness.mjs'

const x = useDisplayAndDriver()
const UUID = '0b6f3c1e-8a4d-4f2b-9c7e-5d1a2b3c4d5e'
const EXIT = '127.0.0.12'
const SHOTS = join(BUILD, 'e2e-shots', 'proxy')
const RESOURCES = join(BUILD, 'tests', 'proxy_resources')
const LOCALES = ['zh-CN', 'zh-TW', 'en']
// Limits that only bound a failure: a core start and its test take seconds on a loaded machine.
const LIMIT = 90000

let ipPeer, ipPort, server, serverPort, work, dialogPage, mediaPeer

// A live HLS stand-in: a master playlist with a relative variant and relative segments; it keeps
// the source address of every request (the VMess server's 127.0.0.12 when carried by the proxy).
function startMediaPeer() {
  const seen = []
  const srv = http.createServer((req, res) => {
    seen.push({ path: req.url, from: req.socket.remoteAddress.replace(/^::ffff:/, '') })
    const body = {
      '/live/master.m3u8': '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n',
      '/live/low/index.m3u8': '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2.0,\nseg7.ts\n#EXTINF:2.0,\nseg8.ts\n',
    }[req.url]
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/vnd.apple.mpegurl' })
    res.end(body ?? '')
  })
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ port: srv.address().port, seen, close: () => srv.close() })))
}

function startIpPeer() {
  const child = spawn(process.execPath, [join(ROOT, 'tests', 'peers', 'ipinfo', 'server.js')], { stdio: ['ignore', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    let buf = ''
    child.stdout.on('data', (d) => {
      buf += d
      if (buf.includes('\n')) resolve({ child, port: Number(buf.split('\n')[0]) })
    })
    child.on('exit', (c) => reject(new Error(`ip peer ended (${c})`)))
  })
}

async function waitPort(port, ms = LIMIT) {
  const end = Date.now() + ms
  while (Date.now() < end) {
    const up = await new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => (s.end(), r(true)))
      s.on('error', () => r(false))
    })
    if (up) return
    await sleep(100)
  }
  throw new Error(`nothing listens on ${port}`)
}

const vmessLink = (name) =>
  'vmess://' +
  Buffer.from(JSON.stringify({ v: '2', ps: name, add: '127.0.0.1', port: serverPort, id: UUID, aid: 0, net: 'tcp', type: 'none', tls: '' })).toString('base64')

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tolvany-e2e-proxy-'))
  ;({ child: ipPeer, port: ipPort } = await startIpPeer())
  mediaPeer = await startMediaPeer()
  serverPort = await freePort()
  const cfg = {
    log: { loglevel: 'warning' },
    inbounds: [{ listen: '127.0.0.1', port: serverPort, protocol: 'vmess', settings: { clients: [{ id: UUID, alterId: 0 }] } }],
    outbounds: [{ protocol: 'freedom', sendThrough: EXIT }],
  }
  writeFileSync(join(work, 'server.json'), JSON.stringify(cfg))
  // Started as "v2ray": the core sweep ends processes of the core's own name only.
  server = spawn('/usr/bin/v2ray', ['-config', join(work, 'server.json')], { stdio: 'ignore' })
  await waitPort(serverPort)
  // The proxy-required dialog has no page of its own yet: a test page shows it alone.
  dialogPage = join(work, 'dialog-page')
  execFileSync('npx', ['vite', 'build', '--config', 'proxy/testing/dialogPage/vite.config.ts', '--outDir', dialogPage], {
    cwd: join(ROOT, 'ui'),
    stdio: 'ignore',
    timeout: 300000,
  })
  copyFileSync(join(ROOT, 'ui', 'splashscreen.html'), join(dialogPage, 'splashscreen.html'))
  mkdirSync(SHOTS, { recursive: true })
})

after(() => {
  server?.kill()
  ipPeer?.kill()
  mediaPeer?.close()
  if (work) rmSync(work, { recursive: true, force: true })
})

function settings() {
  const host = `127.0.0.1:${ipPort}`
  return { proxy: { ads_host: host, ipinfo_host: host, yalala_host: host, echo_host: host } }
}

function programEnv(home, extra = {}) {
  return { ...home.env, TOLVANY_RESOURCES: RESOURCES, TMPDIR: home.dir, ...extra }
}

/** The exit address seen through a local HTTP proxy port. */
function exitThrough(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: `http://127.0.0.1:${ipPort}/json` }, (res) => {
      let t = ''
      res.on('data', (d) => (t += d))
      res.on('end', () => {
        try {
          resolve(JSON.parse(t).ip)
        } catch (e) {
          reject(e)
        }
      })
    })
    req.on('error', reject)
  })
}

const waitFor = (what, fn, ms = LIMIT) => waitUntil(what, fn, ms)

function assertCleanLog(s) {
  assert.deepEqual(crashLines(s), [], 'the program log shows a crash')
}

// A window's close request ends the cores: the splash window is gone before any is started.
const handOff = () =>
  waitFor('the hand-off', () => {
    const w = windows(x.display.display)
    return w.main && !w.splashscreen
  })

async function showProxyList(browser) {
  await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')))
  await handOff()
  await browser.execute(() => document.querySelector('.menu-item[data-key="proxyList"]').click())
  await waitFor('the proxy list', () => browser.execute(() => !!document.querySelector('.proxy-list .el-table')))
}

// Cell texts of the list row with this name (name, protocol, link, local port, region, IP, status, forwarding).
const row = (browser, name) =>
  browser.execute((name) => {
    const tr = [...document.querySelectorAll('.proxy-list__table .el-table__body-wrapper tbody tr')].find(
      (r) => r.querySelector('.proxy-list__name')?.textContent === name,
    )
    return tr ? [...tr.querySelectorAll('td')].slice(0, 8).map((td) => td.textContent.trim()) : null
  }, name)

const clickInRow = (browser, name, cls) =>
  browser.execute(
    (name, cls) => {
      const tr = [...document.querySelectorAll('.proxy-list__table .el-table__body-wrapper tbody tr')].find(
        (r) => r.querySelector('.proxy-list__name')?.textContent === name,
      )
      tr.querySelector(cls).click()
    },
    name,
    cls,
  )

/** The gap between the top bar and the list's card, and the header labels that do not fit on one line. */
const listLayout = (browser) =>
  browser.execute(() => {
    const bar = document.querySelector('.top-bar').getBoundingClientRect()
    const card = document.querySelector('.proxy-list .el-card').getBoundingClientRect()
    const wrapped = [...document.querySelectorAll('.proxy-list__table .el-table__header th .cell')]
      .filter((c) => c.scrollHeight > parseFloat(getComputedStyle(c).lineHeight) * 1.5 || c.scrollWidth > c.clientWidth)
      .map((c) => c.textContent.trim())
    return { gap: card.top - bar.bottom, wrapped }
  })

/** `listLayout` with the list squeezed to 900 px, so that every column has its least width. */
async function narrowListLayout(browser) {
  await browser.execute(() => (document.querySelector('.proxy-list').style.width = '900px'))
  await sleep(500) // the table lays its columns out again on the resize
  const out = await listLayout(browser)
  await browser.execute(() => (document.querySelector('.proxy-list').style.width = ''))
  await sleep(500)
  return out
}

const stored = (browser) => browser.execute(() => JSON.parse(localStorage.getItem('proxyList') ?? '[]'))

/** Runs `fn` with the program started in a fresh home; the log must show no crash. */
async function withProgram(extraEnv, fn) {
  const home = makeHome(settings())
  const s = await launch(x.driver, programEnv(home, extraEnv))
  try {
    await fn(s.browser)
    assertCleanLog(s)
  } finally {
    await endSession(s)
    home.remove()
  }
}

/** Deletes a row through its confirmation; the confirmation's text. */
async function deleteRow(browser, name) {
  await clickInRow(browser, name, '.proxy-list__delete')
  const confirm = await browser.$('.el-message-box .el-button--primary')
  await confirm.waitForDisplayed({ timeout: LIMIT })
  const text = await browser.execute(() => document.querySelector('.el-message-box__message').textContent)
  await confirm.click()
  await waitFor('the row to go', async () => (await row(browser, name)) === null)
  return text
}

async function shot(browser, file) {
  await sleep(1000) // let transitions end
  await browser.saveScreenshot(join(SHOTS, file))
}

test('add a VMess link on the list page, enable it, see it usable with the exit address, disable it, delete it', async () => {
  await withProgram({}, async (browser) => {
    await showProxyList(browser)
    await browser.execute(() => document.querySelector('.proxy-list__add').click())
    const name = await browser.$('.proxy-edit input[name="name"]')
    await name.waitForDisplayed({ timeout: LIMIT })
    await name.setValue('E2E VMess')
    await (await browser.$('.proxy-edit textarea[name="url"]')).setValue(vmessLink('e2e'))
    const port = await browser.$('.proxy-edit input[name="localPort"]')
    assert.equal(await port.getValue(), '18080')
    await port.clearValue()
    await port.setValue('0') // the core picks the port
    await waitFor('the preview', () => browser.execute(() => document.querySelector('.proxy-edit__preview')?.textContent.includes('127.0.0.1')))
    await browser.execute(() => document.querySelector('.proxy-edit__save').click())

    // The save runs a test (core stopped afterwards): the row becomes usable with the exit address.
    const saved = await waitFor('the tested row', async () => {
      const r = await row(browser, 'E2E VMess')
      return r && r[6] === '可用' ? r : null
  })
  assert.deepEqual(saved.slice(1, 2), ['VMess'])
  assert.equal(saved[4], 'Testland')
  assert.equal(saved[5], EXIT)
  assert.equal(saved[7], '未开启')
  await waitFor('the dialog to close', () =>
    browser.execute(() => document.querySelector('.proxy-edit').closest('.el-overlay').style.display === 'none'),
  )
  const [rec] = await stored(browser)
  assert.ok(rec.localPort > 0, 'the core chose a port and the record holds it')
  await waitFor('the saving test to stop its core', () => coreProcesses(rec.localPort).length === 0)

  // Enable: forwarding is on once the test answered; the core keeps running on the port.
  await clickInRow(browser, 'E2E VMess', '.proxy-list__toggle')
  const on = await waitFor('forwarding on', async () => {
    const r = await row(browser, 'E2E VMess')
    return r && r[7] === '已开启' ? r : null
  })
  assert.equal(on[6], '可用')
  assert.equal(on[5], EXIT)
  const [active] = await stored(browser)
  assert.equal(active.isActive, true)
  assert.ok(coreProcesses(active.localPort).length > 0, 'the core runs')
  assert.equal(await exitThrough(active.localPort), EXIT)
  await shot(browser, 'list-enabled-zh-CN.png')

  // Disable: the core is gone, no process left.
  await clickInRow(browser, 'E2E VMess', '.proxy-list__toggle')
  await waitFor('forwarding off', async () => (await row(browser, 'E2E VMess'))?.[7] === '未开启')
  await waitFor('the core to end', () => coreProcesses(active.localPort).length === 0)
  assert.equal((await stored(browser))[0].isActive, false)

  // Delete with the confirmation.
  assert.equal(await deleteRow(browser, 'E2E VMess'), '确定要删除代理: "E2E VMess"')
  assert.deepEqual(await stored(browser), [])
  })
})

test('with no resource folder named, the core the build puts beside the program carries the tests; a failed test is said so', async () => {
  // An empty TOLVANY_RESOURCES is no folder: the program takes resources/ beside itself.
  await withProgram({ TOLVANY_RESOURCES: '' }, async (browser) => {
    const toasts = () => browser.execute(() => [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim()))
    const add = async (name, link) => {
      await browser.execute(() => document.querySelector('.proxy-list__add').click())
      const field = await browser.$('.proxy-edit input[name="name"]')
      await field.waitForDisplayed({ timeout: LIMIT })
      await field.setValue(name)
      await (await browser.$('.proxy-edit textarea[name="url"]')).setValue(link)
      const port = await browser.$('.proxy-edit input[name="localPort"]')
      await port.clearValue()
      await port.setValue('0')
      await browser.execute(() => document.querySelector('.proxy-edit__save').click())
      await waitFor('the dialog to close', () =>
        browser.execute(() => document.querySelector('.proxy-edit').closest('.el-overlay').style.display === 'none'),
      )
    }
    await showProxyList(browser)
    await add('shipped', vmessLink('shipped'))
    const saved = await waitFor('the tested row', async () => ((await row(browser, 'shipped'))?.[6] === '可用' ? row(browser, 'shipped') : null))
    assert.equal(saved[5], EXIT)
    assert.ok((await toasts()).includes('代理添加成功'), JSON.stringify(await toasts()))
    assert.ok(!(await toasts()).some((t) => t.includes('xray不存在')))

    // Forwarding on: the running core is the program's own, from beside the program.
    await clickInRow(browser, 'shipped', '.proxy-list__toggle')
    await waitFor('forwarding on', async () => (await row(browser, 'shipped'))?.[7] === '已开启')
    const [rec] = await stored(browser)
    const exes = coreProcesses(rec.localPort).map((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`)
      } catch {
        return ''
      }
    })
    assert.ok(exes.includes(join(BUILD, 'resources', 'core', 'xray')), JSON.stringify(exes))
    assert.equal(await exitThrough(rec.localPort), EXIT)
    await clickInRow(browser, 'shipped', '.proxy-list__toggle')
    await waitFor('the core to end', () => coreProcesses(rec.localPort).length === 0)

    // A link whose server is not there: kept, and the host reads why in words of the page.
    await add('dead', `socks5://127.0.0.1:${await freePort()}`)
    await waitFor('the failure toasts', async () => (await toasts()).includes('代理已保存，但测试未通过'))
    const said = await toasts()
    const failed = said.indexOf('代理测试失败: 无法通过该代理连接IP查询服务')
    assert.ok(failed >= 0, JSON.stringify(said))
    assert.ok(!said.slice(failed).includes('代理添加成功'), JSON.stringify(said))
    assert.ok(!said.some((t) => /通道|ads|error decoding/.test(t)), JSON.stringify(said))
    assert.equal((await row(browser, 'dead'))?.[6], '不可用')
    await shot(browser, 'list-test-failed-zh-CN.png')
  })
})

test('deleting the active record ends its core', async () => {
  await withProgram({}, async (browser) => {
    const localPort = await freePort()
    await browser.execute(
      (list) => localStorage.setItem('proxyList', JSON.stringify(list)),
      [{ id: '1', name: 'del', protocol: 'vmess', server: '127.0.0.1', port: serverPort, username: UUID, password: '', url: vmessLink('del'), localPort, status: 'offline', isActive: false, ip: '', country: '' }],
    )
    await showProxyList(browser)
    await clickInRow(browser, 'del', '.proxy-list__toggle')
    await waitFor('forwarding on', async () => (await row(browser, 'del'))?.[7] === '已开启')
    assert.ok(coreProcesses(localPort).length > 0)
    await deleteRow(browser, 'del')
    await waitFor('the core to end', () => coreProcesses(localPort).length === 0)
  })
})

test('the list and the edit dialog in the three languages', async () => {
  await withProgram({}, async (browser) => {
    const records = [
      { id: '1', name: '香港 VMess', protocol: 'vmess', server: '127.0.0.1', port: serverPort, username: UUID, password: '', url: vmessLink('hk'), localPort: 18080, status: 'online', isActive: false, ip: EXIT, country: 'Testland' },
      { id: '2', name: 'Tokyo SS', protocol: 'shadowsocks', server: 'ss.example', port: 8388, username: 'aes-128-gcm', password: 'x', url: 'ss://aes-128-gcm:x@ss.example:8388', localPort: 0, status: 'offline', isActive: false, ip: '', country: '' },
      { id: '3', name: 'Office HTTP', protocol: 'http', server: 'proxy.example', port: 3128, username: '', password: '', url: 'http://proxy.example:3128', localPort: 18081, status: 'offline', isActive: false, ip: '', country: '' },
    ]
    for (const locale of LOCALES) {
      await browser.execute(
        (list, locale) => {
          localStorage.setItem('proxyList', JSON.stringify(list))
          localStorage.setItem('locale', locale)
          location.reload()
        },
        records,
        locale,
      )
      await sleep(500)
      await showProxyList(browser)
      await waitFor('the rows', async () => (await row(browser, 'Office HTTP')) !== null)
      await shot(browser, `list-${locale}.png`)
      for (const layout of [await listLayout(browser), await narrowListLayout(browser)]) {
        assert.ok(layout.gap >= 8, `${locale}: the card keeps clear of the top bar (${layout.gap} px)`)
        assert.deepEqual(layout.wrapped, [], `${locale}: header labels on one line`)
      }
      await browser.execute(() => document.querySelector('.proxy-list__add').click())
      const name = await browser.$('.proxy-edit input[name="name"]')
      await name.waitForDisplayed({ timeout: LIMIT })
      await name.setValue('New')
      await (await browser.$('.proxy-edit textarea[name="url"]')).setValue(vmessLink('new'))
      await browser.execute(() => document.querySelector('.proxy-edit__save').blur())
      await shot(browser, `edit-${locale}.png`)
      await browser.execute(() => document.querySelector('.proxy-edit__cancel').click())
      await sleep(300)
    }
  })
})

test('proxy-required dialog: enabling one record ends the previous core; the player hooks (and hls.js with them) carry media through the local port', async () => {
  await withProgram({ TOLVANY_PAGE_DIR: dialogPage }, async (browser) => {
    const [pa, pb] = [await freePort(), await freePort()]
    const rec = (id, name, localPort) => ({ id, name, protocol: 'vmess', server: '127.0.0.1', port: serverPort, username: UUID, password: '', url: vmessLink(name), localPort, status: 'online', isActive: false, ip: '', country: '' })
    await waitFor('the test page', () => browser.execute(() => !!window.proxyTest))
    await browser.execute(
      (list) => {
        localStorage.setItem('proxyList', JSON.stringify(list))
        location.reload()
      },
      [rec('1', 'first', pa), rec('2', 'second', pb)],
    )
    await sleep(500)
    await waitFor('the dialog', () => browser.execute(() => document.querySelectorAll('.proxy-required__row').length === 2))
    await handOff()
    const enable = (name) =>
      browser.execute((name) => {
        const r = [...document.querySelectorAll('.proxy-required__row')].find((r) => r.querySelector('.proxy-required__name').textContent === name)
        r.querySelector('.proxy-required__enable').click()
      }, name)
    const activeIds = async () => (await stored(browser)).filter((p) => p.isActive).map((p) => p.id)

    await enable('first')
    await waitFor('first active', async () => (await activeIds()).join() === '1')
    assert.ok(coreProcesses(pa).length > 0, JSON.stringify({ pa, stored: await stored(browser), ps: execFileSync('ps', ['-eo', 'pid,args']).toString().split('\n').filter((l) => /xray|v2ray/.test(l)) }))
    await enable('second')
    await waitFor('second active', async () => (await activeIds()).join() === '2')
    await waitFor('the first core to end', () => coreProcesses(pa).length === 0)
    assert.ok(coreProcesses(pb).length > 0)
    assert.equal((await stored(browser))[1].ip, EXIT)
    assert.equal(await browser.execute(() => document.querySelector('.proxy-required__continue').disabled), false)

    // The hooks of the active record, in the real web view.
    const media = `http://127.0.0.1:${ipPort}/json?segment=1`
    const viaFetch = await browser.executeAsync((media, done) => {
      const { ProxyConfigHelper } = window.proxyTest
      const hooks = ProxyConfigHelper.createFlvProxyConfig(ProxyConfigHelper.getActiveProxyConfig())
      hooks
        .fetchSetup(media, { method: 'GET', headers: { Accept: 'application/json' } })
        .then(async (r) => done({ status: r.status, url: r.url, body: await r.json() }))
        .catch((e) => done({ error: String(e) }))
    }, media)
    assert.equal(viaFetch.status, 200, JSON.stringify(viaFetch))
    assert.equal(viaFetch.body.ip, EXIT)
    const viaXhr = await browser.executeAsync((media, done) => {
      const { ProxyConfigHelper } = window.proxyTest
      const hooks = ProxyConfigHelper.createHlsProxyConfig(ProxyConfigHelper.getActiveProxyConfig())
      const xhr = new XMLHttpRequest()
      hooks
        .xhrSetup(xhr, media)
        .then(() => {
          xhr.onload = () => done({ status: xhr.status, url: xhr.responseURL, body: JSON.parse(xhr.responseText) })
          xhr.onerror = () => done({ error: 'xhr failed' })
          xhr.send()
        })
        .catch((e) => done({ error: String(e) }))
    }, media)
    assert.equal(viaXhr.status, 200, JSON.stringify(viaXhr))
    assert.equal(viaXhr.url, media)
    assert.equal(viaXhr.body.ip, EXIT)

    // hls.js with the hook: the master and the variant playlist come through the proxy, and the
    // variant's relative entries resolve against the real addresses.
    const base = `http://127.0.0.1:${mediaPeer.port}/live`
    const viaHls = await browser.executeAsync((master, done) => {
      const { ProxyConfigHelper, Hls } = window.proxyTest
      const hooks = ProxyConfigHelper.createHlsProxyConfig(ProxyConfigHelper.getActiveProxyConfig())
      const hls = new Hls({ xhrSetup: hooks.xhrSetup })
      hls.on(Hls.Events.LEVEL_LOADED, (_e, d) => {
        done({ level: d.details.url, fragments: d.details.fragments.map((f) => f.url) })
        hls.destroy()
      })
      hls.on(Hls.Events.ERROR, (_e, d) => d.fatal && done({ failed: d.details, code: d.response?.code, why: String(d.error) }))
      hls.loadSource(master)
    }, `${base}/master.m3u8`)
    assert.deepEqual(viaHls, { level: `${base}/low/index.m3u8`, fragments: [`${base}/low/seg7.ts`, `${base}/low/seg8.ts`] })
    const playlists = mediaPeer.seen.filter((r) => r.path.endsWith('.m3u8'))
    assert.deepEqual(playlists, [
      { path: '/live/master.m3u8', from: EXIT },
      { path: '/live/low/index.m3u8', from: EXIT },
    ])

    for (const locale of LOCALES) {
      await browser.execute((locale) => {
        localStorage.setItem('locale', locale)
        location.reload()
      }, locale)
      await sleep(500)
      await waitFor('the dialog', () => browser.execute(() => document.querySelectorAll('.proxy-required__row').length === 2))
      await shot(browser, `required-${locale}.png`)
    }

    // Disable in the dialog: the core is gone.
    await browser.execute(() => document.querySelector('.proxy-required__disable').click())
    await waitFor('none active', async () => (await activeIds()).length === 0)
    await waitFor('the second core to end', () => coreProcesses(pb).length === 0)
  })
})
