// The call bridge in the real program: large byte lists both ways in one launch without a crash,
// and a frame of another origin inside the program's page is refused.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { existsSync, writeFileSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { FIXTURES, useDisplayAndDriver, endSession, launch, makeHome, crashLines } from './harness.mjs'

const x = useDisplayAndDriver()

// A server of another origin whose page the tests put in a frame of the program's page.
async function frameServer() {
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html')
    res.end('<!doctype html><title>frame</title><p>outside frame</p>')
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return server
}

const addFrame = (b, server) =>
  b.executeAsync((url, done) => {
    const f = document.createElement('iframe')
    f.src = url
    f.onload = () => done()
    document.body.appendChild(f)
  }, `http://127.0.0.1:${server.address().port}/frame`)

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
  const server = await frameServer()
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  const b = s.browser
  try {
    // The program's own page holds its key and may call.
    assert.equal(await b.execute(() => typeof window.__TOLVANY_KEY__), 'string')
    assert.equal(await b.executeAsync((done) => window.call('host:window.label').then(done, done)), 'main')
    await addFrame(b, server)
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
      const type = 'application/x-tolvany-call'
      const envelope = JSON.stringify({ cmd: 'write_file_bytes', path: '/nowhere/x', content: [] })
      const n = String(envelope.length)
      const octets = (list, json = n, body = envelope) => ({ method: 'POST', body,
        headers: { 'X-Tolvany-Key': key, 'Content-Type': type, 'X-Tolvany-Octets': list, 'X-Tolvany-Json': json } })
      const cases = [
        ['a GET', { method: 'GET', headers: { 'X-Tolvany-Key': key, 'Content-Type': type } }],
        ['a huge declared byte list', octets('content:999999999999')],
        ['a bad byte-list header', octets('content')],
        ['an envelope length of -1', octets('content:3', '-1', envelope + 'abc')],
        ['an envelope length of 2^64 - 1', octets('content:3', '18446744073709551615', envelope + 'abc')],
        ['lengths whose sum wraps', octets('content:18446744073709551615,more:3', n, envelope + 'abc')],
        ['a body shorter than declared', octets('content:3', n, envelope + 'ab')],
        ['a body longer than declared', octets('content:3', n, envelope + 'abcd')],
        ['an envelope that is not JSON', { method: 'POST', body: '{"cmd":', headers: { 'X-Tolvany-Key': key, 'Content-Type': type } }],
        ['a form', { method: 'POST', body: new URLSearchParams({ cmd: 'host:window.label' }), headers: { 'X-Tolvany-Key': key } }],
        ['plain text', { method: 'POST', body: JSON.stringify({ cmd: 'host:window.label' }), headers: { 'X-Tolvany-Key': key } }],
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
    const expected = {
      'a GET': 'a call is a POST with the message as its body',
      'a huge declared byte list': 'bad byte-list header',
      'a bad byte-list header': 'bad byte-list header',
      'an envelope length of -1': 'bad byte-list header',
      'an envelope length of 2^64 - 1': 'bad byte-list header',
      'lengths whose sum wraps': 'bad byte-list header',
      'a body shorter than declared': 'the body is shorter than its header says',
      'a body longer than declared': 'the body is longer than its header says',
      'a form': "a call's content type is application/x-tolvany-call",
      'plain text': "a call's content type is application/x-tolvany-call",
    }
    for (const [name, why] of Object.entries(expected)) assert.equal(answers[name], err + why, name)
    assert.ok(answers['an envelope that is not JSON'].startsWith(err), answers['an envelope that is not JSON'])
    assert.equal(answers.after, 'main')
  } finally {
    await endSession(s)
    home.remove()
  }
})

// Peak resident memory of a process, in bytes.
const peakMemory = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024

test('a frame of another origin can neither stall nor swell the core: a 2 GB declaration, a 300 MB body, a form', async () => {
  const home = makeHome()
  const sentinel = join(home.dir, 'posted-by-the-frame.txt')
  const server = await frameServer()
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  const b = s.browser
  try {
    await b.setTimeout({ script: 300000 })
    await addFrame(b, server)
    await b.switchToFrame(0)
    // WebKit holds a request's body itself before the scheme sees it: a post of the same body to a
    // path that reads nothing sets the peak that the calls below must not raise.
    await b.executeAsync((done) => {
      const big = new Uint8Array(300 * 1024 * 1024)
      fetch('app://localhost/__tolvany/nothing-here', { method: 'POST', body: big }).then(() => done(), () => done())
    })
    const before = peakMemory(s.pid)
    const tried = await b.executeAsync((path, done) => {
      const envelope = JSON.stringify({ cmd: 'write_file', path, content: 'x', callback: 1, error: 2 })
      const post = (init) =>
        fetch('app://localhost/__tolvany/call', Object.assign({ method: 'POST' }, init)).then(
          async (r) => `answered: ${await r.text()}`,
          (e) => `failed: ${e}`,
        )
      const big = new Uint8Array(300 * 1024 * 1024)
      big.set(new TextEncoder().encode(envelope))
      const form = new FormData()
      form.set('cmd', 'write_file')
      form.set('path', path)
      // One after another, so that WebKit holds one large body at a time.
      ;(async () => [
        // Custom headers that declare 2 GB, with a short body.
        await post({ body: envelope, headers: { 'X-Tolvany-Octets': 'content:2000000000', 'X-Tolvany-Json': String(envelope.length),
          'Content-Type': 'application/x-tolvany-call' } }),
        await post({ body: big, headers: { 'Content-Type': 'application/x-tolvany-call', 'X-Tolvany-Key': 'x' } }),
        await post({ body: form }),
        await post({ body: new URLSearchParams({ cmd: 'write_file', path, content: 'x' }) }),
      ])().then(done)
    }, sentinel)
    await b.switchToParentFrame()
    for (const answer of tried) assert.match(answer, /^failed: |^answered: a call without the window's key is not allowed/)
    // Neither the declared size nor the body was taken in.
    const grown = peakMemory(s.pid) - before
    assert.ok(grown < 150 * 1024 * 1024, `the program's peak memory grew by ${grown} bytes`)
    assert.equal(existsSync(sentinel), false, 'the frame wrote no file')
    // The page still calls.
    assert.equal(await b.executeAsync((done) => window.call('host:window.label').then(done, done)), 'main')
  } finally {
    await endSession(s)
    server.close()
    home.remove()
  }
})
