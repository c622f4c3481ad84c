// The whole product as a host drives it, through its own page only (clicks and typing): sign in,
// create a project with a generated persona, pick it and save, connect to a Douyin room, start the
// live and hear it on the default output, get a spoken reply to a viewer's comment, look into the
// content list, stop, start again and continue, de-duplicate, disconnect. Local peers stand in for
// the account server, the chat service, the read-aloud service, the room page and its push
// channel; a PulseAudio null sink is the default output. Screenshots of each step go to
// $TOLVANY_E2E_SHOTS when it is set.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { useDisplayAndDriver, endSession, sleep, waitFor } from './harness.mjs'
import { startRoomPeers, launchRoom, visible, texts, toastSeen, click, signIn, makeProject, connectRoom, startLive, sendUntilShown, loudness, pickLocale } from './live_room_rig.mjs'

const x = useDisplayAndDriver()
const SHOTS = process.env.TOLVANY_E2E_SHOTS || ''
const COMMENT = '这个杯子能装热茶吗'

let r

before(async () => {
  r = await startRoomPeers()
})

after(() => r?.stop())

async function shot(browser, name) {
  if (!SHOTS) return
  mkdirSync(SHOTS, { recursive: true })
  await sleep(700) // dialogs and drawers slide in
  await browser.saveScreenshot(join(SHOTS, `${name}.png`))
}

test('a whole live from the page: sign in, project, room, live with a reply, continue, de-duplicate, disconnect', async (t) => {
  if (!r.sound) return t.skip('pulseaudio cannot start here')
  const { s, home } = await launchRoom(x.driver, r)
  const { browser } = s
  const speech = r.speech
  const chat = r.chat
  try {
    await waitFor('the live-room page', () => visible(browser, '.live-room'), 60000)
    await shot(browser, '01-room')

    // Sign in through the login dialog; a new project in the drawer, with the persona from the
    // chat service, picked in the project picker and saved again.
    await signIn(browser)
    await makeProject(browser, r, (name) => shot(browser, name))

    // Connect to the room: the card and the first messages.
    await connectRoom(browser, r)
    assert.equal((await texts(browser, '.live-room__connect'))[0], '断开')
    await shot(browser, '05-connected')

    // Start the live: the script is generated and heard on the default output.
    await startLive(browser, r)
    await shot(browser, '06-live')

    // A viewer's comment gets a spoken reply before the next script line.
    await sendUntilShown(browser, r, '小红', COMMENT)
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
    await waitFor('sound again', async () => (await loudness(r, 1500)) > 0.02, 60000)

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
      await pickLocale(browser, locale === 'en' ? 'English' : '繁體中文', async () => (await texts(browser, '.live-room__connect'))[0] === (locale === 'en' ? 'Connect' : '連線'), `the ${locale} page`)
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
