// Start-up, the call bridge, the page scheme, the access list and local storage, in the real program.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import {
  FIXTURES, useDisplayAndDriver, endSession, launch, makeHome, watchWindows, windows, pageCall, sleep,
  programProcesses, waitForExit,
} from './harness.mjs'

const x = useDisplayAndDriver()

// First sample at or after `from` ms where pred holds.
const firstTime = (samples, pred) => samples.find((s) => pred(s.wins))?.t

test('page ready after 2 s: the splash closes then and main is shown maximized', async () => {
  const home = makeHome()
  const t0 = Date.now()
  const watch = watchWindows(x.display.display, t0)
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'ready-2s') })
  try {
    await sleep(7000)
    const samples = await watch.stop()
    const splashSeen = firstTime(samples, (w) => w.splashscreen)
    const mainShown = firstTime(samples, (w) => w.main)
    assert.ok(splashSeen !== undefined, 'the splash window was shown')
    assert.ok(mainShown !== undefined, 'main was shown')
    const gone = samples.find((x) => x.t > splashSeen && !x.wins.splashscreen)?.t
    assert.ok(gone !== undefined, 'the splash closed')
    // Ready is sent 2 s after the page loads; the fallback would be at 5 s.
    assert.ok(gone - splashSeen < 4500, `the splash closed at ${gone - splashSeen} ms after it appeared`)
    assert.ok(Math.abs(mainShown - gone) < 800, 'main was shown when the splash closed')
    const last = samples.at(-1).wins
    assert.equal(last.splashscreen, undefined)
    assert.ok(last.main?.maximized, 'main is maximized')
    assert.equal(await s.browser.execute(() => document.getElementById('state').textContent), 'ready sent')
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('page never ready: main is shown maximized by the fallback at about 5 s', async () => {
  const home = makeHome()
  const t0 = Date.now()
  const watch = watchWindows(x.display.display, t0)
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    await sleep(8000)
    const samples = await watch.stop()
    const splashSeen = firstTime(samples, (w) => w.splashscreen)
    const mainShown = firstTime(samples, (w) => w.main)
    assert.ok(splashSeen !== undefined && mainShown !== undefined)
    const after = mainShown - splashSeen
    assert.ok(after > 3500 && after < 7000, `main was shown ${after} ms after the splash`)
    const last = samples.at(-1).wins
    assert.equal(last.splashscreen, undefined)
    assert.ok(last.main?.maximized, 'main is maximized')
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('calls resolve and reject with the exact text; routes reload to index.html; other hosts are refused', async () => {
  const home = makeHome()
  const sentinel = join(home.dir, 'must-not-exist.txt')
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html')
    res.end('<!doctype html><title>outside</title><p>outside page</p>')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'ready-2s') })
  try {
    const b = s.browser
    assert.deepEqual(await pageCall(b, 'host:window.label'), { ok: true, v: 'main' })
    assert.deepEqual(await pageCall(b, 'no_such_command'), { ok: false, v: 'command no_such_command not found' })
    assert.deepEqual(await pageCall(b, 'read_file'), {
      ok: false,
      v: 'invalid args `path` for command `read_file`: command read_file missing required key path',
    })
    // The promise of the page's own helper rejects with the text itself, a string.
    const rejected = await b.executeAsync((done) => {
      window.call('no_such_command').then(
        () => done('resolved'),
        (e) => done({ type: typeof e, e }),
      )
    })
    assert.deepEqual(rejected, { type: 'string', e: 'command no_such_command not found' })
    // An unparsable message still gets exactly one answer.
    const bad = await b.executeAsync((done) => {
      fetch('/__tolvany/call', {
        method: 'POST',
        headers: { 'X-Tolvany-Key': window.__TOLVANY_KEY__, 'Content-Type': 'application/x-tolvany-call' },
        body: '{not json',
      })
        .then(async (r) => done({ type: r.headers.get('content-type'), text: await r.text() }), (e) => done('threw ' + e))
    })
    assert.match(bad.type, /^text\/plain/)
    assert.match(bad.text, /^invalid call message/)

    await b.url('app://localhost/proxyList')
    assert.equal(await b.getTitle(), 'Tolvany test page')
    assert.equal(await b.execute(() => location.pathname), '/proxyList')

    await b.url(`http://127.0.0.1:${server.address().port}/`)
    assert.equal(await b.getTitle(), 'outside')
    const refused = await pageCall(b, 'write_file', { path: sentinel, content: 'x' })
    assert.equal(refused.ok, false)
    // Refused before the call is read; the page may not even read the refusal.
    assert.match(refused.v, /^fetch failed: |^a call without the window's key is not allowed on this page \(http:\/\/127\.0\.0\.1:\d+\)$/)
    const refusedListen = await pageCall(b, 'host:event.listen', { event: 'x' })
    assert.equal(refusedListen.ok, false)
    await sleep(300)
    assert.equal(existsSync(sentinel), false, 'nothing ran for the refused page')
  } finally {
    await endSession(s)
    server.close()
    home.remove()
  }
})

test('local storage written before a restart is read after it', async () => {
  const home = makeHome()
  const env = { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'ready-2s') }
  let s = await launch(x.driver, env)
  try {
    await s.browser.execute(() => localStorage.setItem('liveConfig', JSON.stringify({ name: '测试项目', n: 42 })))
    // Close every window from the page, so the program ends by itself; its helpers write the
    // storage on their way out.
    s.expectEnd()
    const procs = programProcesses(s)
    await s.browser.execute(() => {
      window.call('host:window.close', { label: 'splashscreen' }).catch(() => {})
      setTimeout(() => window.call('host:window.close', { label: 'main' }), 100)
    })
    assert.ok(await waitForExit(procs), 'the program ended once its windows were closed')
  } finally {
    await endSession(s)
  }
  s = await launch(x.driver, env)
  try {
    const v = await s.browser.execute(() => localStorage.getItem('liveConfig'))
    assert.deepEqual(JSON.parse(v), { name: '测试项目', n: 42 })
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('events reach only the document that listens: a page navigated to after it hears nothing', async () => {
  const home = makeHome()
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html')
    // Would record any application event the host delivers to it.
    res.end('<!doctype html><title>outside</title><script>window.__tolvany={event(e,p){document.title="leaked "+JSON.stringify(p)}}</script>')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'events') })
  // Listens, then waits (up to 10 s) for the first tick the splash sends ten times a second.
  const heardAfterListening = () =>
    b.executeAsync((done) => {
      window.call('host:event.listen', { event: 'tick' }).then(() => {
        const end = Date.now() + 10000
        const check = () => (window.heard > 0 || Date.now() > end ? done(window.heard) : setTimeout(check, 50))
        check()
      }, (e) => done(e))
    })
  const b = s.browser
  try {
    // Shown by the page, so the fallback leaves the splash (and its ticks) alone.
    await b.executeAsync((done) => window.call('host:window.show').then(() => done(), done))
    assert.ok((await heardAfterListening()) > 0, 'the listening page hears the ticks')

    await b.url(`http://127.0.0.1:${server.address().port}/`)
    await sleep(1000)
    assert.equal(await b.getTitle(), 'outside')

    // Back on the program's own page, a fresh listen works again.
    await b.url('app://localhost/')
    assert.ok((await heardAfterListening()) > 0, 'the reloaded page hears the ticks once it listens')
  } finally {
    await endSession(s)
    server.close()
    home.remove()
  }
})
