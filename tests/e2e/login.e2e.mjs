// The page shell in the real window: start-up hand-off, a language switch, and a sign-in through
// the login dialog against the loopback account peer (https with a CA made for this run).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, useDisplayAndDriver, launch, endSession, makeHome, windows, sleep, waitFor } from './harness.mjs'

const PEER = join(ROOT, 'tests', 'peers', 'account')
const PHONE = '13800138000'
const PASSWORD = 'secret123'
const NICKNAME = '小鹿'

const rig = useDisplayAndDriver()
let peer

async function startPeer() {
  const certDir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-account-'))
  execFileSync('/bin/sh', [join(PEER, 'make_certs.sh'), certDir])
  const child = spawn(process.execPath, [join(PEER, 'server.mjs'), certDir, '--user', `${PHONE}:${PASSWORD}:${NICKNAME}`], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const port = await new Promise((resolve, reject) => {
    let buf = ''
    child.stdout.on('data', (d) => {
      buf += d
      if (buf.includes('\n')) resolve(Number(buf.split('\n')[0]))
    })
    child.on('exit', (c) => reject(new Error(`account peer ended (${c})`)))
  })
  const ca = readFileSync(join(certDir, 'ca.pem'))
  const base = `https://localhost:${port}`
  return {
    base,
    caFile: join(certDir, 'ca.pem'),
    async requests() {
      const { default: https } = await import('node:https')
      return new Promise((resolve, reject) => {
        https
          .get(`${base}/__peer/requests`, { ca }, (res) => {
            let t = ''
            res.on('data', (d) => (t += d))
            res.on('end', () => resolve(JSON.parse(t).data))
          })
          .on('error', reject)
      })
    },
    stop() {
      child.stdin.end()
      child.kill()
      rmSync(certDir, { recursive: true, force: true })
    },
  }
}

before(async () => {
  peer = await startPeer()
})

after(() => peer?.stop())

test('start, hand-off, language switch and sign-in against the account peer', async () => {
  const home = makeHome({ page: { shell: { account_base_url: peer.base } } })
  const env = { ...home.env, CURL_CA_BUNDLE: peer.caFile }
  // The embedded page by default; TOLVANY_E2E_PAGE_DIR points at a freshly built ui/dist instead.
  if (process.env.TOLVANY_E2E_PAGE_DIR) env.TOLVANY_PAGE_DIR = process.env.TOLVANY_E2E_PAGE_DIR
  const s = await launch(rig.driver, env)
  const { browser } = s
  try {
    // Hand-off: "frontend-ready" closes the splash and shows main maximized.
    await waitFor('the hand-off', () => {
      const w = windows(rig.display.display)
      return w.main?.maximized && !w.splashscreen
    })
    await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')))
    assert.equal(await browser.execute(() => document.querySelector('.page-title').textContent.trim()), 'AI直播间')
    // The signing script runs only in the connector's sandboxed signing frame, never in the page.
    assert.equal(await browser.execute(() => typeof window.byted_acrawler), 'undefined')

    // Language: pick "English" in the selector.
    await (await browser.$('.locale-select')).click()
    const english = await browser.$('//li[contains(@class,"el-select-dropdown__item")][normalize-space()="English"]')
    await english.waitForDisplayed({ timeout: 30000 })
    await english.click()
    await waitFor('the English title', async () =>
      (await browser.execute(() => document.querySelector('.page-title').textContent.trim())) === 'AI Live Room',
    )
    assert.equal(await browser.execute(() => localStorage.getItem('locale')), 'en')

    // Sign in through the dialog.
    const link = await browser.$('.login-link')
    assert.equal((await link.getText()).trim(), 'Sign In')
    await link.click()
    const phone = await browser.$('.login-form input[name="phone"]')
    await phone.waitForDisplayed({ timeout: 30000 })
    await phone.setValue(PHONE)
    await (await browser.$('.login-form input[name="password"]')).setValue(PASSWORD)
    await (await browser.$('.login-button')).click()

    await waitFor('the account area', () => browser.execute(() => !!document.querySelector('.account-anchor')))
    const stored = await browser.execute(() => ({
      token: localStorage.getItem('token'),
      userName: localStorage.getItem('userName'),
      nickname: localStorage.getItem('nickname'),
      rememberedPhone: localStorage.getItem('rememberedPhone'),
    }))
    assert.ok(stored.token, 'a token is stored')
    assert.equal(stored.userName, PHONE)
    assert.equal(stored.nickname, NICKNAME)
    assert.equal(stored.rememberedPhone, null)
    assert.equal(await browser.execute(() => document.querySelector('.anchor-nickname')?.textContent.trim()), NICKNAME)

    const seen = await peer.requests()
    const loginReq = seen.find((r) => r.path === '/login')
    assert.deepEqual(JSON.parse(loginReq.body), { phone: PHONE, password: PASSWORD })
    const profileReq = seen.find((r) => r.path === '/user')
    assert.equal(profileReq.headers.authorization, `Bearer ${stored.token}`)
  } finally {
    // Waits for the program and its helpers to end: they write their caches on the way out.
    await endSession(s)
    for (let i = 0; i < 20; i++) {
      try {
        home.remove()
        break
      } catch {
        await sleep(250)
      }
    }
  }
})
