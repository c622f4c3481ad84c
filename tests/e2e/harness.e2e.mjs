// The harness itself: a test fails when the program or one of its web processes ended without
// being asked, though nothing of it reaches the program's log by itself (a trap in a web process,
// a signal).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { FIXTURES, useDisplayAndDriver, endSession, launch, makeHome, programProcesses, waitFor } from './harness.mjs'

const x = useDisplayAndDriver()

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
  } catch {
    return ''
  }
}

const cases = [
  {
    what: 'a web process killed',
    end: (s) => {
      const web = programProcesses(s).filter((pid) => comm(pid).startsWith('WebKitWebProces'))
      assert.ok(web.length > 0, 'the program runs web processes')
      for (const pid of web) process.kill(pid, 'SIGKILL')
    },
    fault: /web-process-terminated: the web process of window \S+ crashed/,
  },
  { what: 'the program ended by a signal', end: (s) => process.kill(s.pid, 'SIGSEGV'), fault: /ended without being asked \(signal SIGSEGV\)/ },
  { what: 'the program ended by a trap', end: (s) => process.kill(s.pid, 'SIGTRAP'), fault: /ended without being asked \(signal SIGTRAP\)/ },
]

for (const c of cases) {
  test(`the session fails when ${c.what}`, async () => {
    const home = makeHome()
    const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
    try {
      assert.equal(await s.browser.executeAsync((done) => window.call('host:window.label').then(done, done)), 'main')
      c.end(s)
      await waitFor('the end to be seen', () => {
        try {
          return c.fault.source.startsWith('web') ? readFileSync(s.log, 'utf8').includes('web-process-terminated') : s.endedAt
        } catch {
          return false
        }
      })
      await assert.rejects(endSession(s), c.fault)
    } finally {
      home.remove()
    }
  })
}

test('a session the test ends itself, or that the driver ends, passes', async () => {
  const home = makeHome()
  let s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  await endSession(s)
  s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  s.expectEnd()
  await s.browser.execute(() => {
    window.call('host:window.close', { label: 'splashscreen' }).catch(() => {})
    setTimeout(() => window.call('host:window.close', { label: 'main' }), 100)
  })
  await waitFor('the program to end', () => s.endedAt)
  await endSession(s)
  home.remove()
})
