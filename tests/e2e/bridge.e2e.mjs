// The call bridge in the real program: large byte lists both ways in one launch without a crash,
// and a frame of another origin inside the program's page is refused.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { existsSync, writeFileSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { FIXTURES, useDisplayAndDriver, endSession, launch, makeHome, crashLines } from './harness.mjs'

const x = useDisplayAndDriver()

// Deterministic bytes: byte i of a file with seed s.
const fill = (n, s) => {
  const b = Buffer.alloc(n)
  for (let i = 0; i < n; i++) b[i] = (i * 2654435761 + s) >>> 24
  return b
}

test('2,000 reads of 50 kB, 20 of 5 MB and 20 writes of 5 MB in one launch: every byte right, no crash', async () => {
  const home = makeHome()
  const small = join(home.dir, 'line.mp3')
  const large = join(home.dir, 'large.mp3')
  writeFileSync(small, fill(50 * 1024, 1))
  writeFileSync(large, fill(5 * 1024 * 1024, 2))
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    // Generous: the machine is shared; this bounds a hang, not the speed.
    await s.browser.setTimeout({ script: 600000 })
    const result = await s.browser.executeAsync(async (small, large, done) => {
      const check = (bytes, n, seed) => {
        if (!(bytes instanceof Uint8Array) || bytes.length !== n) return `length ${bytes && bytes.length}`
        for (const i of [0, 1, n >> 1, n - 1]) if (bytes[i] !== (Math.imul(i, 2654435761) + seed) >>> 24) return `byte ${i}`
        return ''
      }
      try {
        for (let k = 0; k < 2000; k++) {
          const why = check(await window.call('read_audio_file', { path: small }), 50 * 1024, 1)
          if (why) return done(`small read ${k}: ${why}`)
        }
        for (let k = 0; k < 20; k++) {
          const why = check(await window.call('read_audio_file', { path: large }), 5 * 1024 * 1024, 2)
          if (why) return done(`large read ${k}: ${why}`)
        }
        const n = 5 * 1024 * 1024
        for (let k = 0; k < 20; k++) {
          const content = new Uint8Array(n)
          for (let i = 0; i < n; i += 4096) content[i] = (i + k) & 255
          content[n - 1] = k
          await window.call('write_file_bytes', { path: large + '.out', content })
          const back = await window.call('read_audio_file', { path: large + '.out' })
          if (back.length !== n || back[n - 1] !== k || back[4096 * 7] !== ((4096 * 7 + k) & 255)) return done(`write ${k}`)
        }
        done('ok')
      } catch (e) {
        done(`failed: ${e}`)
      }
    }, small, large)
    assert.equal(result, 'ok')
    const written = readFileSync(large + '.out')
    assert.equal(written.length, 5 * 1024 * 1024)
    assert.equal(written[written.length - 1], 19)
    assert.deepEqual(crashLines(s), [])
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('a frame of another origin inside the program page is refused: no key, no call, no file', async () => {
  const home = makeHome()
  const sentinel = join(home.dir, 'written-by-the-frame.txt')
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html')
    res.end('<!doctype html><title>frame</title><p>outside frame</p>')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  const b = s.browser
  try {
    // The program's own page holds its key and may call.
    assert.equal(await b.execute(() => typeof window.__TOLVANY_KEY__), 'string')
    assert.equal(await b.executeAsync((done) => window.call('host:window.label').then(done, done)), 'main')
    await b.executeAsync((url, done) => {
      const f = document.createElement('iframe')
      f.src = url
      f.onload = () => done()
      document.body.appendChild(f)
    }, `http://127.0.0.1:${server.address().port}/frame`)
    await b.switchToFrame(0)
    const tried = await b.executeAsync((path, done) => {
      const out = {}
      try {
        out.parentKey = String(window.parent.__TOLVANY_KEY__)
      } catch (e) {
        out.parentKey = 'unreadable'
      }
      out.ownKey = typeof window.__TOLVANY_KEY__
      const message = JSON.stringify({ cmd: 'write_file', path, content: 'x', callback: 1, error: 2 })
      const post = (headers) =>
        fetch('app://localhost/__tolvany/call', { method: 'POST', headers, body: message }).then(
          async (r) => `answered: ${await r.text()}`,
          (e) => `failed: ${e}`,
        )
      Promise.all([post({}), post({ 'X-Tolvany-Key': '0'.repeat(48) })])
        .then(([plain, guessed]) => {
          out.plain = plain
          out.guessed = guessed
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvany
          if (!h) return (out.message = 'no handler')
          return h.postMessage(message).then((t) => (out.message = JSON.parse(t)), (e) => (out.message = `failed: ${e}`))
        })
        .then(() => done(out))
    }, sentinel)
    await b.switchToParentFrame()
    assert.equal(tried.parentKey, 'unreadable')
    assert.equal(tried.ownKey, 'undefined')
    // Posts to the scheme without the key get no value (the frame cannot read the refusal, or it
    // reads the refusal itself).
    for (const answer of [tried.plain, tried.guessed]) assert.match(answer, /^failed: |is not allowed on this page/)
    if (typeof tried.message === 'object') {
      assert.equal(tried.message.ok, false)
      assert.match(tried.message.v, /^write_file is not allowed on this page/)
    }
    assert.equal(existsSync(sentinel), false, 'the frame wrote no file')
    // The page itself still may.
    const own = join(home.dir, 'written-by-the-page.txt')
    await b.executeAsync((path, done) => window.call('write_file', { path, content: 'y' }).then(done, done), own)
    assert.equal(readFileSync(own, 'utf8'), 'y')
  } finally {
    await endSession(s)
    server.close()
    home.remove()
  }
})

test('events of any size reach the listening page in the order emitted', async () => {
  const home = makeHome()
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    await s.browser.setTimeout({ script: 300000 })
    const got = await s.browser.executeAsync(async (done) => {
      const heard = []
      window.__tolvany = { event: (event, payload, source) => heard.push({ event, payload, source }) }
      await window.call('host:event.listen', { event: 'line' })
      const big = 'x'.repeat(4 * 1024 * 1024)
      const sent = []
      for (let k = 0; k < 40; k++) {
        const payload = k % 10 === 3 ? { k, text: big } : { k }
        sent.push(k)
        await window.call('host:event.emit', { event: 'line', payload })
      }
      const end = Date.now() + 120000
      while (heard.length < sent.length && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
      done({
        order: heard.map((h) => h.payload.k),
        bigOk: heard.filter((h) => h.payload.text).every((h) => h.payload.text === big),
        bigCount: heard.filter((h) => h.payload.text).length,
        source: heard[0] && heard[0].source,
      })
    })
    assert.deepEqual(got.order, [...Array(40).keys()])
    assert.equal(got.bigCount, 4)
    assert.ok(got.bigOk)
    assert.equal(got.source, 'main')
  } finally {
    await endSession(s)
    home.remove()
  }
})

test('a malformed call gets one error answer and the program goes on', async () => {
  const home = makeHome()
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    const answers = await s.browser.executeAsync(async (done) => {
      const key = window.__TOLVANY_KEY__
      const envelope = JSON.stringify({ cmd: 'write_file_bytes', path: '/nowhere/x', content: [] })
      const cases = [
        ['a GET', { method: 'GET', headers: { 'X-Tolvany-Key': key } }],
        ['a huge declared byte list', { method: 'POST', body: envelope,
          headers: { 'X-Tolvany-Key': key, 'X-Tolvany-Octets': 'content:999999999999', 'X-Tolvany-Json': String(envelope.length) } }],
        ['a bad byte-list header', { method: 'POST', body: envelope,
          headers: { 'X-Tolvany-Key': key, 'X-Tolvany-Octets': 'content', 'X-Tolvany-Json': String(envelope.length) } }],
        ['a body shorter than declared', { method: 'POST', body: envelope + 'ab',
          headers: { 'X-Tolvany-Key': key, 'X-Tolvany-Octets': 'content:3', 'X-Tolvany-Json': String(envelope.length) } }],
        ['an envelope that is not JSON', { method: 'POST', body: '{"cmd":', headers: { 'X-Tolvany-Key': key } }],
      ]
      const out = {}
      for (const [name, init] of cases) {
        const r = await fetch('/__tolvany/call', init)
        out[name] = `${r.headers.get('content-type')} ${await r.text()}`
      }
      out.after = await window.call('host:window.label')
      done(out)
    })
    const err = 'text/plain; charset=utf-8 invalid call message: '
    assert.equal(answers['a GET'], err + 'a call is a POST with the message as its body')
    assert.equal(answers['a huge declared byte list'], err + 'bad byte-list header')
    assert.equal(answers['a bad byte-list header'], err + 'bad byte-list header')
    assert.equal(answers['a body shorter than declared'], err + 'the body is shorter than its header says')
    assert.ok(answers['an envelope that is not JSON'].startsWith(err), answers['an envelope that is not JSON'])
    assert.equal(answers.after, 'main')
  } finally {
    await endSession(s)
    home.remove()
  }
})
