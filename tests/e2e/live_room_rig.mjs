// The live room as a host reaches it through the page: the local peers (account server, chat and
// read-aloud services, the Douyin room page and its push channel, a PulseAudio null sink as the
// default output), the program pointed at them, and the steps from signing in to a started live.
// Shared by the live-room end-to-end test and the live-room benchmarks.
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, launch, makeHome, sleep, waitFor, startSoundServer, peakOf, startNodePeer as startNode, post } from './harness.mjs'
import { liveSettings, startChatPeer, startReadAloudPeer } from './live_peers.mjs'

const PEERS = join(ROOT, 'tests', 'peers')
export const PHONE = '13800138000'
export const PASSWORD = 'secret123'
export const PERSONA = '【角色名称】小美\n【角色目标】帮观众挑到合适的杯子\n【性格特征】热情开朗，耐心细致'
export const SCRIPT = '[开场白]欢迎来到直播间，今天给大家带来一款保温杯\n[产品卖点]这款保温杯可以保温十二个小时'

export { post }

/**
 * Starts every peer of the room. `audio` is the file the read-aloud service serves (its own speech
 * when left out); `speechLifeSeconds` how long that service lives (10 minutes when left out). Returns {dir, chat, speech, push, pushPorts, roomPort, accountPort, sound, bundle,
 * stop}; `sound` is null when pulseaudio cannot start here.
 */
export async function startRoomPeers({ audio, speechLifeSeconds } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-room-'))
  for (const d of ['account', 'douyin']) mkdirSync(join(dir, d))
  execFileSync('/bin/sh', [join(PEERS, 'account', 'make_certs.sh'), join(dir, 'account')], { stdio: 'ignore' })
  execFileSync('/bin/sh', [join(PEERS, 'douyin', 'make_certs.sh'), join(dir, 'douyin')], { stdio: 'ignore' })
  const r = { dir }
  r.account = startNode([join(PEERS, 'account', 'server.mjs'), join(dir, 'account'), '--user', `${PHONE}:${PASSWORD}:小鹿`])
  r.room = startNode([join(PEERS, 'douyin', 'room_server.js'), '--room', '7312', '--unique', '7400', '--ttwid', 'TTWID-e2e'])
  r.push = startNode([
    join(PEERS, 'douyin', 'push_server.js'),
    ...['--certs', join(dir, 'douyin'), '--room', '7312', '--unique', '7400', '--ttwid', 'TTWID-e2e'],
  ])
  r.stop = () => {
    for (const p of [r.chat, r.speech, r.account, r.room, r.push, r.sound]) p?.stop?.()
    rmSync(dir, { recursive: true, force: true })
  }
  let room
  ;[r.chat, r.speech, r.accountPort, room, r.pushPorts, r.sound] = await Promise.all([
    startChatPeer(),
    startReadAloudPeer(audio, { lifeSeconds: speechLifeSeconds }),
    r.account.ready,
    r.room.ready,
    r.push.ready,
    startSoundServer(['load-module module-null-sink sink_name=speaker', 'set-default-sink speaker']),
  ])
  r.roomPort = room.port
  // one bundle of the test authorities for the program's TLS clients
  r.bundle = join(dir, 'ca-bundle.pem')
  writeFileSync(
    r.bundle,
    [join(dir, 'account', 'ca.pem'), join(dir, 'douyin', 'ca.pem'), r.speech.ca].map((f) => readFileSync(f, 'utf8')).join('\n'),
  )
  return r
}

/** Starts the program pointed at the peers; returns {s, home} (the session and its home). */
export async function launchRoom(driver, r) {
  const settings = liveSettings(r.chat, r.speech)
  settings.page.shell = { account_base_url: `https://localhost:${r.accountPort}` }
  settings.page.connectors = { douyin_domain: '127.0.0.1', douyin_push_host: `127.0.0.1:${r.pushPorts.port}` }
  settings.live = { cookie: 'sessionid=e2e' }
  const home = makeHome(settings)
  const s = await launch(driver, { ...home.env, ...r.sound.env, SSL_CERT_FILE: r.bundle, CURL_CA_BUNDLE: r.bundle })
  return { s, home }
}

export const visible = (browser, sel) => browser.execute((s) => [...document.querySelectorAll(s)].some((e) => e.offsetParent !== null), sel)
export const texts = (browser, sel) => browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), sel)
export const toastSeen = (browser, t) =>
  waitFor(`the message "${t}"`, async () => (await texts(browser, '.el-message')).some((m) => m.includes(t)))

/**
 * Clicks the shown element of `sel` whose text is `label` (or the first shown one), as a pointer
 * does; while an overlay still fades out over it, tries again.
 */
export async function click(browser, sel, label) {
  let last
  const end = Date.now() + 10000
  while (Date.now() < end) {
    try {
      for (const el of await browser.$$(sel)) {
        if (!(await el.isDisplayed())) continue
        if (label !== undefined && (await el.getText()).trim() !== label) continue
        await el.click()
        return
      }
      last = new Error(`nothing shown to click at ${sel}${label ? ` reading ${label}` : ''}`)
    } catch (e) {
      last = e
    }
    await sleep(200)
  }
  throw last
}

/** Picks a language with the top bar's select, as the host does, until `done` holds: a pick made
 *  while the list was still opening may miss, so the list is opened again. */
export async function pickLocale(browser, label, done, what = `the ${label} page`) {
  let last
  for (let i = 0; i < 3; i++) {
    try {
      const open = await browser.execute(() => [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.offsetParent !== null))
      if (!open) await click(browser, '.locale-select')
      await click(browser, '.el-select-dropdown__item', label)
      return await waitFor(what, done, 10000)
    } catch (e) {
      last = e
    }
  }
  throw last
}

export async function type(browser, sel, value, enter = false) {
  const el = await browser.$(sel)
  await el.waitForDisplayed({ timeout: 30000 })
  await el.click()
  await el.clearValue()
  await el.addValue(value)
  if (enter) await browser.keys('Enter')
}

export async function confirmBox(browser, label) {
  await waitFor('the message box', () => visible(browser, '.el-message-box'))
  await click(browser, '.el-message-box .el-button', label)
  await waitFor('the message box to close', async () => !(await visible(browser, '.el-message-box')), 10000)
}

/** A chat message from the push channel, sent again until the page lists it. */
export async function sendUntilShown(browser, r, nickName, content) {
  await waitFor(`the message "${content}"`, async () => {
    await post(r.pushPorts.control, '/send', { frames: [{ messages: [{ method: 'WebcastChatMessage', body: { user: { id: '1001', nickName }, content } }] }] })
    await sleep(1500)
    return (await texts(browser, '.live-room__msg')).some((m) => m.includes(content))
  }, 30000).catch(async (e) => {
    console.log('toasts', JSON.stringify(await texts(browser, '.el-message')), 'push events', JSON.stringify(r.push.events.slice(-10).map((e) => [e.event, e.at, e.code])), 'list', JSON.stringify(await texts(browser, '.live-room__msg')))
    throw e
  })
}

/** Sound on the speaker's monitor within `ms`: the loudest sample of the recording. */
export const loudness = async (r, ms) => peakOf(await r.sound.record('speaker.monitor', ms))

const noShot = async () => {}

/** Signs in through the login dialog. */
export async function signIn(browser) {
  await click(browser, '.login-link')
  await type(browser, '.login-form input[name="phone"]', PHONE)
  await type(browser, '.login-form input[name="password"]', PASSWORD)
  await click(browser, '.login-button')
  await waitFor('the token', () => browser.execute(() => !!localStorage.getItem('token')))
  await waitFor('the login dialog to close', async () => !(await visible(browser, '.login-form')), 10000)
}

/**
 * Makes a project in the drawer (persona from the chat service, the script typed), picks it in the
 * project picker and saves it again. `shot(name)` is called at the steps worth a screenshot.
 */
export async function makeProject(browser, r, shot = noShot) {
  await post(r.chat.control, '/script', {
    rules: [{ path: '/compatible-mode/v1/chat/completions', method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: PERSONA } }] }) }],
  })
  await click(browser, '.live-room__settings')
  await waitFor('the drawer', () => visible(browser, '.live-drawer'))
  await type(browser, '.live-drawer__name input', '保温杯')
  await type(browser, '.live-drawer__price input', '99元')
  await shot('02-drawer-project')
  await click(browser, '.live-drawer .el-tabs__item', '主播')
  await click(browser, '.live-drawer__persona')
  await waitFor('the generated nickname', () => browser.execute(() => document.querySelector('.live-drawer__anchor-name input')?.value === '小美'))
  await shot('03-drawer-anchor')
  await click(browser, '.live-drawer .el-tabs__item', '参考话术')
  const [first, ...rest] = SCRIPT.split('\n')
  await type(browser, '.live-drawer__script textarea', first)
  for (const line of rest) {
    await browser.keys('Enter')
    await (await browser.$('.live-drawer__script textarea')).addValue(line)
  }
  await click(browser, '.live-drawer__save')
  await confirmBox(browser, '确定')
  await waitFor('the project in the record', () => browser.execute(() => JSON.parse(localStorage.getItem('liveConfig') || '{}').projects?.[0]?.project?.name === '保温杯'))

  await click(browser, '.live-drawer .el-tabs__item', '项目')
  await click(browser, '.live-drawer__picker')
  await waitFor('the picker', () => visible(browser, '.project-picker'))
  await shot('04-picker')
  await click(browser, '.project-picker__card .project-picker__name')
  await toastSeen(browser, '已加载项目: 保温杯')
  await click(browser, '.live-drawer__save')
  await toastSeen(browser, '项目配置更新成功')
  await browser.keys('Escape')
  await waitFor('the drawer to close', async () => !(await visible(browser, '.live-drawer')), 10000)
}

/**
 * Connects to the room (one without a stream: a stream the player cannot open makes the connector
 * reconnect, which the stream tests cover) and waits for the card and a first message.
 */
export async function connectRoom(browser, r) {
  await type(browser, '.live-room__address input', `http://127.0.0.1:${r.roomPort}/live-no-stream`, true)
  await waitFor('the card', async () => (await texts(browser, '.live-room__name'))[0] === '主播小美', 30000)
  await waitFor('the push channel', () => r.push.events.some((e) => e.event === 'connected'), 30000)
  await sendUntilShown(browser, r, '小明', '主播好')
}

/** Starts the live and waits until it is heard on the default output. */
export async function startLive(browser, r) {
  await click(browser, '.live-room__start')
  await waitFor('the live', async () => (await texts(browser, '.live-room__start'))[0].includes('停止AI直播'), 60000)
  await waitFor('the player area', () => visible(browser, '.player-area__text'), 60000)
  await waitFor('sound on the sink', async () => (await loudness(r, 1500)) > 0.02, 60000)
}
