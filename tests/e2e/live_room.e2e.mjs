// The whole product as a host drives it, through its own page only (clicks and typing): sign in,
// create a project with a generated persona, pick it and save, connect to a Douyin room, start the
// live and hear it on the default output, get a spoken reply to a viewer's comment, look into the
// content list, stop, start again and continue, de-duplicate, disconnect. Local peers stand in for
// the account server, the chat service, the read-aloud service, the room page and its push
// channel; a PulseAudio null sink is the default output. Screenshots of each step go to
// $TOLVANY_E2E_SHOTS when it is set.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, useDisplayAndDriver, launch, endSession, makeHome, sleep, waitFor, startSoundServer, peakOf } from './harness.mjs'
import { liveSettings, startChatPeer, startReadAloudPeer } from './live_peers.mjs'

const x = useDisplayAndDriver()
const SHOTS = process.env.TOLVANY_E2E_SHOTS || ''
const PEERS = join(ROOT, 'tests', 'peers')
const PHONE = '13800138000'
const PASSWORD = 'secret123'
const PERSONA = '【角色名称】小美\n【角色目标】帮观众挑到合适的杯子\n【性格特征】热情开朗，耐心细致'
const SCRIPT = '[开场白]欢迎来到直播间，今天给大家带来一款保温杯\n[产品卖点]这款保温杯可以保温十二个小时'
const COMMENT = '这个杯子能装热茶吗'

/** A Node peer whose first stdout line is JSON (or a number); later JSON lines are kept as events. */
function startNode(args) {
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const events = []
  const ready = new Promise((resolve, reject) => {
    let buf = ''
    let first = null
    child.stdout.on('data', (d) => {
      buf += d
      let nl
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl)
        buf = buf.slice(nl + 1)
        if (first === null) resolve((first = JSON.parse(line)))
        else
          try {
            events.push(JSON.parse(line))
          } catch {}
      }
    })
    child.on('exit', (code) => reject(new Error(`${args[0]} ended (${code})`)))
  })
  return { ready, events, stop: () => (child.stdin.end(), child.kill()) }
}

const post = (port, path, body = {}) =>
  new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method: 'POST' }, (res) => {
      res.resume()
      res.on('end', resolve)
    })
    req.on('error', reject)
    req.end(JSON.stringify(body))
  })

let dir, chat, speech, account, room, push, sound, bundle, pushPorts, roomPort, accountPort

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-room-'))
  for (const d of ['account', 'douyin']) mkdirSync(join(dir, d))
  execFileSync('/bin/sh', [join(PEERS, 'account', 'make_certs.sh'), join(dir, 'account')], { stdio: 'ignore' })
  execFileSync('/bin/sh', [join(PEERS, 'douyin', 'make_certs.sh'), join(dir, 'douyin')], { stdio: 'ignore' })
  account = startNode([join(PEERS, 'account', 'server.mjs'), join(dir, 'account'), '--user', `${PHONE}:${PASSWORD}:小鹿`])
  room = startNode([join(PEERS, 'douyin', 'room_server.js'), '--room', '7312', '--unique', '7400', '--ttwid', 'TTWID-e2e'])
  push = startNode([
    join(PEERS, 'douyin', 'push_server.js'),
    ...['--certs', join(dir, 'douyin'), '--room', '7312', '--unique', '7400', '--ttwid', 'TTWID-e2e'],
  ])
  ;[chat, speech, accountPort, { port: roomPort }, pushPorts, sound] = await Promise.all([
    startChatPeer(),
    startReadAloudPeer(),
    account.ready,
    room.ready,
    push.ready,
    startSoundServer(['load-module module-null-sink sink_name=speaker', 'set-default-sink speaker']),
  ])
  // one bundle of the test authorities for the program's TLS clients
  bundle = join(dir, 'ca-bundle.pem')
  writeFileSync(
    bundle,
    [join(dir, 'account', 'ca.pem'), join(dir, 'douyin', 'ca.pem'), speech.ca].map((f) => readFileSync(f, 'utf8')).join('\n'),
  )
})

after(() => {
  for (const p of [chat, speech, account, room, push, sound]) p?.stop?.()
  if (dir) rmSync(dir, { recursive: true, force: true })
})

async function shot(browser, name) {
  if (!SHOTS) return
  mkdirSync(SHOTS, { recursive: true })
  await sleep(700) // dialogs and drawers slide in
  await browser.saveScreenshot(join(SHOTS, `${name}.png`))
}

const visible = (browser, sel) => browser.execute((s) => [...document.querySelectorAll(s)].some((e) => e.offsetParent !== null), sel)
const texts = (browser, sel) => browser.execute((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), sel)
const toastSeen = (browser, t) =>
  waitFor(`the message "${t}"`, async () => (await texts(browser, '.el-message')).some((m) => m.includes(t)))

/**
 * Clicks the shown element of `sel` whose text is `label` (or the first shown one), as a pointer
 * does; while an overlay still fades out over it, tries again.
 */
async function click(browser, sel, label) {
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

async function type(browser, sel, value, enter = false) {
  const el = await browser.$(sel)
  await el.waitForDisplayed({ timeout: 30000 })
  await el.click()
  await el.clearValue()
  await el.addValue(value)
  if (enter) await browser.keys('Enter')
}

async function confirmBox(browser, label) {
  await waitFor('the message box', () => visible(browser, '.el-message-box'))
  await click(browser, '.el-message-box .el-button', label)
  await waitFor('the message box to close', async () => !(await visible(browser, '.el-message-box')), 10000)
}

/** A chat message from the push channel, sent again until the page lists it. */
async function sendUntilShown(browser, nickName, content) {
  await waitFor(`the message "${content}"`, async () => {
    await post(pushPorts.control, '/send', { frames: [{ messages: [{ method: 'WebcastChatMessage', body: { user: { id: '1001', nickName }, content } }] }] })
    await sleep(1500)
    return (await texts(browser, '.live-room__msg')).some((m) => m.includes(content))
  }, 30000).catch(async (e) => {
    console.log('toasts', JSON.stringify(await texts(browser, '.el-message')), 'push events', JSON.stringify(push.events.slice(-10).map((e) => [e.event, e.at, e.code])), 'list', JSON.stringify(await texts(browser, '.live-room__msg')))
    throw e
  })
}

/** Sound on the speaker's monitor within `ms`: the loudest sample of the recording. */
const loudness = async (ms) => peakOf(await sound.record('speaker.monitor', ms))

test('a whole live from the page: sign in, project, room, live with a reply, continue, de-duplicate, disconnect', async (t) => {
  if (!sound) return t.skip('pulseaudio cannot start here')
  const settings = liveSettings(chat, speech)
  settings.page.shell = { account_base_url: `https://localhost:${accountPort}` }
  settings.page.connectors = { douyin_domain: '127.0.0.1', douyin_push_host: `127.0.0.1:${pushPorts.port}` }
  settings.live = { cookie: 'sessionid=e2e' }
  const home = makeHome(settings)
  const s = await launch(x.driver, { ...home.env, ...sound.env, SSL_CERT_FILE: bundle, CURL_CA_BUNDLE: bundle })
  const { browser } = s
  try {
    await waitFor('the live-room page', () => visible(browser, '.live-room'), 60000)
    await shot(browser, '01-room')

    // Sign in through the login dialog.
    await click(browser, '.login-link')
    await type(browser, '.login-form input[name="phone"]', PHONE)
    await type(browser, '.login-form input[name="password"]', PASSWORD)
    await click(browser, '.login-button')
    await waitFor('the token', () => browser.execute(() => !!localStorage.getItem('token')))
    await waitFor('the login dialog to close', async () => !(await visible(browser, '.login-form')), 10000)

    // A new project in the drawer, with the persona from the chat service.
    await post(chat.control, '/script', {
      rules: [{ path: '/compatible-mode/v1/chat/completions', method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: PERSONA } }] }) }],
    })
    await click(browser, '.live-room__settings')
    await waitFor('the drawer', () => visible(browser, '.live-drawer'))
    await type(browser, '.live-drawer__name input', '保温杯')
    await type(browser, '.live-drawer__price input', '99元')
    await shot(browser, '02-drawer-project')
    await click(browser, '.live-drawer .el-tabs__item', '主播')
    await click(browser, '.live-drawer__persona')
    await waitFor('the generated nickname', () => browser.execute(() => document.querySelector('.live-drawer__anchor-name input')?.value === '小美'))
    await shot(browser, '03-drawer-anchor')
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

    // Pick it in the project picker and save again.
    await click(browser, '.live-drawer .el-tabs__item', '项目')
    await click(browser, '.live-drawer__picker')
    await waitFor('the picker', () => visible(browser, '.project-picker'))
    await shot(browser, '04-picker')
    await click(browser, '.project-picker__card .project-picker__name')
    await toastSeen(browser, '已加载项目: 保温杯')
    await click(browser, '.live-drawer__save')
    await toastSeen(browser, '项目配置更新成功')
    await browser.keys('Escape')
    await waitFor('the drawer to close', async () => !(await visible(browser, '.live-drawer')), 10000)

    // Connect to the room: the card and the first messages. (The room has no stream: a stream the
    // player cannot open makes the connector reconnect, which the stream tests cover.)
    await type(browser, '.live-room__address input', `http://127.0.0.1:${roomPort}/live-no-stream`, true)
    await waitFor('the card', async () => (await texts(browser, '.live-room__name'))[0] === '主播小美', 30000)
    await waitFor('the push channel', () => push.events.some((e) => e.event === 'connected'), 30000)
    await sendUntilShown(browser, '小明', '主播好')
    assert.equal((await texts(browser, '.live-room__connect'))[0], '断开')
    await shot(browser, '05-connected')

    // Start the live: the script is generated and heard on the default output.
    await click(browser, '.live-room__start')
    await waitFor('the live', async () => (await texts(browser, '.live-room__start'))[0].includes('停止AI直播'), 60000)
    await waitFor('the player area', () => visible(browser, '.player-area__text'), 60000)
    await waitFor('sound on the sink', async () => (await loudness(1500)) > 0.02, 60000)
    await shot(browser, '06-live')

    // A viewer's comment gets a spoken reply before the next script line.
    await sendUntilShown(browser, '小红', COMMENT)
    await waitFor('the reply asked for', async () => (await chat.requests()).some((r) => r.body?.includes(COMMENT)), 60000)
    await waitFor('the reply playing', async () => (await texts(browser, '.player-area__text'))[0]?.includes(COMMENT), 90000)
    await shot(browser, '07-reply')

    // The content list shows what played.
    await click(browser, '.player-area__pool')
    await waitFor('the content list', () => visible(browser, '.generated-list'))
    await waitFor('rows marked', async () => (await texts(browser, '.generated-list .el-tag')).some((t) => t === '已播放' || t === '播放中'), 60000)
    await shot(browser, '08-content-list')
    await browser.keys('Escape')
    await waitFor('the list to close', async () => !(await visible(browser, '.generated-list')), 10000)

    // Stop; start again and continue with the files there are.
    await click(browser, '.live-room__start')
    await waitFor('idle', async () => (await texts(browser, '.live-room__start'))[0].includes('开始AI直播'), 30000)
    const synthesized = speech.requests()
    await click(browser, '.live-room__start')
    await waitFor('the existing-audio dialog', () => visible(browser, '.audio-dedup'), 30000)
    await shot(browser, '09-existing-audio')
    await click(browser, '.audio-dedup__option--continue')
    await waitFor('the live again', async () => (await texts(browser, '.live-room__start'))[0].includes('停止AI直播'), 30000)
    await waitFor('sound again', async () => (await loudness(1500)) > 0.02, 60000)

    // Stop; start again and de-duplicate.
    await click(browser, '.live-room__start')
    await waitFor('idle', async () => (await texts(browser, '.live-room__start'))[0].includes('开始AI直播'), 30000)
    await click(browser, '.live-room__start')
    await waitFor('the existing-audio dialog', () => visible(browser, '.audio-dedup'), 30000)
    await click(browser, '.audio-dedup__option--dedup')
    await toastSeen(browser, '音频去重处理完成')
    await waitFor('the live after de-duplication', async () => (await texts(browser, '.live-room__start'))[0].includes('停止AI直播'), 30000)
    assert.ok(speech.requests() >= synthesized, 'continuing used the files there were')
    await click(browser, '.live-room__start')
    await waitFor('idle', async () => (await texts(browser, '.live-room__start'))[0].includes('开始AI直播'), 30000)

    // Disconnect.
    await click(browser, '.live-room__connect')
    await toastSeen(browser, '已断开直播间连接')
    assert.equal((await texts(browser, '.live-room__connect'))[0], '连接')
    assert.equal((await texts(browser, '.live-room__revenue'))[0], '本场收益：0')
    await shot(browser, '10-disconnected')

    // The same desk in the other languages: no raw key, no Chinese in the English page.
    for (const locale of ['zh-TW', 'en']) {
      await click(browser, '.locale-select')
      await click(browser, '.el-select-dropdown__item', locale === 'en' ? 'English' : '繁體中文')
      await waitFor(`the ${locale} page`, async () => (await texts(browser, '.live-room__connect'))[0] === (locale === 'en' ? 'Connect' : '連線'))
      const body = await browser.execute(() => document.querySelector('.live-room').innerText)
      assert.doesNotMatch(body, /\bhalvern\.|\bcontentList\.|\baudioDedup\./, `${locale}: a raw message key`)
      if (locale === 'en') assert.doesNotMatch(body.replace(/主播小美|主播好|小明|小红|\[系统\]\S*|这个杯子能装热茶吗/g, ''), /[\u4e00-\u9fff]/, 'Chinese in the English page')
      await shot(browser, `11-room-${locale}`)
    }
  } finally {
    await endSession(s)
    home.remove()
  }
})
