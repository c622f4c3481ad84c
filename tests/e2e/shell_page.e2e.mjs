// The page shell as a new user meets it, in the real window: no body margin or page scroll, the CJK
// font of the set-up in the font stack, a path that names no page, and a sign-in while the account
// server cannot be reached (refused at once, or silent until the time limit), in the three
// languages. Screenshots of each state go to $TOLVANY_E2E_SHOTS when it is set.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { useDisplayAndDriver, endSession, launch, makeHome, freePort, sleep, waitFor } from './harness.mjs'

const x = useDisplayAndDriver()
const SHOTS = process.env.TOLVANY_E2E_SHOTS || ''
if (SHOTS) mkdirSync(SHOTS, { recursive: true })

// A server that takes connections and never answers: the sign-in must end by its time limit.
let silent
const held = []
before(async () => {
  silent = net.createServer((c) => held.push(c))
  await new Promise((r) => silent.listen(0, '127.0.0.1', r))
})
after(() => {
  for (const c of held) c.destroy()
  silent?.close()
})

async function shot(browser, name) {
  if (SHOTS) await browser.saveScreenshot(join(SHOTS, `${name}.png`))
}

const UNREACHABLE = {
  'zh-CN': '无法连接账号服务器，请检查网络后重试',
  'zh-TW': '無法連線至帳號伺服器，請檢查網路後重試',
  en: 'Cannot reach the account server. Check the network and try again',
}
const TITLE = { 'zh-CN': 'AI直播间', 'zh-TW': 'AI直播間', en: 'AI Live Room' }

async function signInAttempt(browser) {
  await (await browser.$('.login-link')).click()
  const phone = await browser.$('.login-form input[name="phone"]')
  await phone.waitForDisplayed({ timeout: 30000 })
  await phone.setValue('13800138000')
  await (await browser.$('.login-form input[name="password"]')).setValue('secret123')
}

const toasts = (browser) => browser.execute(() => [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim()))

test('layout, unknown path and an unreachable account server in zh-CN, zh-TW and en', async () => {
  // A port nothing listens on: the connection is refused at once.
  const home = makeHome({ page: { shell: { account_base_url: `https://127.0.0.1:${await freePort()}` } } })
  const s = await launch(x.driver, home.env)
  const { browser } = s
  try {
    await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout .page-title')))
    // shown and maximized by the hand-off
    await waitFor('the window shown', () => browser.execute(() => window.innerWidth > 800 && window.innerHeight > 400))

    // The page fills the window exactly: no margin, nothing to scroll.
    const box = await browser.execute(() => {
      const b = getComputedStyle(document.body)
      const e = document.scrollingElement
      return {
        margin: b.margin,
        scrollW: e.scrollWidth,
        scrollH: e.scrollHeight,
        w: window.innerWidth,
        h: window.innerHeight,
        title: getComputedStyle(document.querySelector('.page-title')).fontFamily,
        bodyFont: b.fontFamily,
      }
    })
    assert.equal(box.margin, '0px')
    assert.ok(box.scrollH <= box.h && box.scrollW <= box.w, `the page scrolls: ${JSON.stringify(box)}`)
    assert.match(box.title, /Noto Sans CJK SC/)
    assert.match(box.bodyFont, /Noto Sans CJK SC/)
    // ... and the set-up's font is there to be found.
    assert.match(execFileSync('fc-list', [':lang=zh-cn', 'family']).toString(), /Noto Sans CJK SC/)
    // Controls take the same stack as the text, with the colour emoji font in it; an emoji in a
    // field is drawn by that font (wider than a missing-glyph box of the text font).
    const controls = await browser.execute(() => {
      const out = {}
      for (const tag of ['input', 'button', 'textarea', 'select']) {
        const el = document.createElement(tag)
        document.body.appendChild(el)
        out[tag] = getComputedStyle(el).fontFamily
        el.remove()
      }
      const probe = (family) => {
        const c = document.createElement('canvas').getContext('2d')
        c.font = `32px ${family}`
        return c.measureText('😀').width
      }
      out.emojiWidth = probe('"Noto Color Emoji"')
      out.fallbackWidth = probe('"Noto Sans CJK SC"')
      return out
    })
    for (const tag of ['input', 'button', 'textarea', 'select']) {
      assert.match(controls[tag], /Noto Sans CJK SC.*Noto Color Emoji/, `${tag}: ${controls[tag]}`)
    }
    assert.ok(controls.emojiWidth > 20, `the emoji font draws 😀: ${JSON.stringify(controls)}`)
    assert.match(execFileSync('fc-list', [':', 'family']).toString(), /Noto Color Emoji/)

    for (const locale of ['zh-CN', 'zh-TW', 'en']) {
      await browser.execute((l) => {
        localStorage.setItem('locale', l)
        location.replace('/')
      }, locale)
      await waitFor(`the ${locale} layout`, async () =>
        (await browser.execute(() => document.querySelector('.page-title')?.textContent.trim())) === TITLE[locale],
      )
      await sleep(500)
      await shot(browser, `layout-${locale}`)

      await signInAttempt(browser)
      await sleep(500)
      await shot(browser, `login-${locale}`)
      await (await browser.$('.login-button')).click()
      await waitFor(`the ${locale} unreachable toast`, async () => (await toasts(browser)).includes(UNREACHABLE[locale]))
      assert.ok(!(await toasts(browser)).some((t) => /error sending request|Couldn't connect/.test(t)))
      await sleep(400)
      await shot(browser, `login-unreachable-${locale}`)

      // A path that names no page: the layout with an empty page area.
      await browser.execute(() => location.replace('/no/such/page'))
      await waitFor(`the ${locale} layout at an unknown path`, () =>
        browser.execute(() => location.pathname === '/no/such/page' && !!document.querySelector('.layout .page-empty')),
      )
      assert.equal(await browser.execute(() => document.querySelector('.page-title').textContent.trim()), TITLE[locale])
      await sleep(300)
      await shot(browser, `unknown-path-${locale}`)
    }
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('a sign-in to a server that never answers ends at the time limit with the language\'s text', async () => {
  const home = makeHome({ page: { shell: { account_base_url: `https://127.0.0.1:${silent.address().port}` } } })
  const s = await launch(x.driver, home.env)
  const { browser } = s
  try {
    await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout .login-link')))
    await browser.execute(() => {
      localStorage.setItem('locale', 'en')
      location.replace('/')
    })
    await waitFor('the English layout', async () =>
      (await browser.execute(() => document.querySelector('.page-title')?.textContent.trim())) === TITLE.en,
    )
    await signInAttempt(browser)
    const started = Date.now()
    await (await browser.$('.login-button')).click()
    // The limit is 20 s; the bound only keeps a hung sign-in from passing.
    await waitFor('the unreachable toast', async () => (await toasts(browser)).includes(UNREACHABLE.en), 90000)
    const took = Date.now() - started
    assert.ok(took >= 15000, `ended after ${took} ms, before the time limit`)
    assert.equal(
      await browser.execute(() => document.querySelector('.login-button').classList.contains('is-loading')),
      false,
    )
  } finally {
    await endSession(s)
    home.remove()
  }
})
