// The whole product's second run, on TikTok, through its own page only (clicks and typing): the
// host adds a proxy line on the proxy list and enables it, types the TikTok room's address and
// presses the connect button; the room's site is reached by its name through that proxy (the
// program's core in front of a VMess server that alone knows the name, tiktok_rig.mjs), a browser
// is started behind it, the room's messages fill the list and its stream plays in the page's
// player. The same desk in the three languages at 1024x700. Screenshots go to $TOLVANY_E2E_SHOTS
// (beside the first run's) when it is set.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { useDisplayAndDriver, endSession, launch, makeHome, sleep, waitFor, crashLines } from './harness.mjs'
import { visible, texts, toastSeen, click, type, pickLocale } from './live_room_rig.mjs'
import { startTiktokPeers, addOnList, enableOnList, pushFrame, roomKinds, LIMIT } from './tiktok_rig.mjs'
import { videoState, assertShowsSourcePicture } from './flv_picture.mjs'

const x = useDisplayAndDriver('1024x700')
const SHOTS = process.env.TOLVANY_E2E_SHOTS || ''
const LOCALE_LABEL = { 'zh-CN': '简体中文', 'zh-TW': '繁體中文', en: 'English' }
const DISCONNECT = { 'zh-CN': '断开', 'zh-TW': '中斷', en: 'Disconnect' }

async function shot(browser, name) {
  if (!SHOTS) return
  mkdirSync(SHOTS, { recursive: true })
  await sleep(700) // messages and toasts settle
  await browser.saveScreenshot(join(SHOTS, `${name}.png`))
}

/** Switches the page's language with the language select, as the host does. */
async function switchLocale(browser, locale) {
  await pickLocale(browser, LOCALE_LABEL[locale], async () => (await texts(browser, '.live-room__connect'))[0] === DISCONNECT[locale], `the ${locale} page`)
}

/** What overflows its box sideways in the bar, the card and the figures (clipped text). */
const overflowing = (browser) =>
  browser.execute(() =>
    [...document.querySelectorAll('.live-room__bar *, .live-room__card *, .live-room__figures *, .live-room__msg')]
      .filter((e) => e.offsetParent !== null && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')
      .map((e) => `${e.className}: ${e.textContent.trim().slice(0, 40)}`),
  )

/** Waits until the player's video has moved on by a second. */
async function playing(browser, what) {
  const t0 = (await videoState(browser)).t
  await waitFor(`${what}: the stream playing`, async () => (await videoState(browser)).t > Math.max(t0, 0) + 1, LIMIT)
}

test('a second run on TikTok: a proxy line added and enabled on the list, the room typed and connected, its messages listed, its stream played', async () => {
  const frames = Array.from({ length: 2000 }, (_, i) => pushFrame(roomKinds(` #${i}`)))
  const tk = await startTiktokPeers({ frames, intervalMs: 300 })
  const home = makeHome(tk.settings())
  // The core beside the program (resources/core/xray) carries the line; its files go to TMPDIR.
  const s = await launch(x.driver, { ...home.env, ...tk.env, TMPDIR: home.dir })
  const { browser } = s
  try {
    await waitFor('the live-room page', () => visible(browser, '.live-room'), 60000)
    await addOnList(browser, 'TikTok line', tk.link)
    await enableOnList(browser, 'TikTok line')

    await type(browser, '.live-room__address input', tk.room)
    await click(browser, '.live-room__connect')
    await waitFor('the card', async () => (await texts(browser, '.live-room__name'))[0] === 'Peer Host', LIMIT)
    let listed = []
    await waitFor('the room messages', async () => {
      listed = await texts(browser, '.live-room__msg')
      return listed.some((m) => /^Alice(：|: )hello #\d+$/.test(m)) && listed.some((m) => /^Dave(：|: )/.test(m))
    }, LIMIT).catch((e) => {
      throw new Error(`${e.message}; listed: ${JSON.stringify(listed.slice(-8))}`)
    })
    assert.equal((await texts(browser, '.live-room__connect'))[0], '断开')
    const named = new URL(tk.room).host
    assert.ok(tk.site.seen.some((r) => r.path === '/@peerhost/live' && r.host === named), JSON.stringify(tk.site.seen))
    await playing(browser, 'zh-CN')
    await assertShowsSourcePicture(browser)
    await shot(browser, '12-tiktok-zh-CN')

    for (const locale of ['zh-TW', 'en']) {
      await switchLocale(browser, locale)
      await sleep(1500) // messages that came in the new language
      const body = await browser.execute(() => document.querySelector('.live-room').innerText)
      assert.doesNotMatch(body, /\bhalvern\.|\btiktok\.|\bcommon\./, `${locale}: a raw message key`)
      if (locale === 'en') assert.doesNotMatch(body, /[\u4e00-\u9fff]/, 'Chinese in the English page')
      assert.deepEqual(await overflowing(browser), [], `${locale}: clipped text`)
      await playing(browser, locale)
      await shot(browser, `12-tiktok-${locale}`)
    }
    await switchLocale(browser, 'zh-CN')
    await click(browser, '.live-room__connect')
    await toastSeen(browser, '已断开直播间连接')
    assert.deepEqual(crashLines(s), [])
  } finally {
    await endSession(s)
    home.remove()
    await tk.stop()
  }
})
