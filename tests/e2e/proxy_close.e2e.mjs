// A close request stops the proxy cores of the process table before the program ends.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { BUILD, FIXTURES, useDisplayAndDriver, launch, makeHome, pageCall, sleep, endSession } from './harness.mjs'

const x = useDisplayAndDriver()

const alive = (pid) => {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

test('closing the main window stops every core that test_proxy left running', async () => {
  const home = makeHome()
  const s = await launch(x.driver, {
    ...home.env,
    TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready'),
    TOLVANY_RESOURCES: join(BUILD, 'tests', 'proxy_resources'),
    TMPDIR: home.dir,
  })
  try {
    // An unsupported channel answers at once once the core is ready; with kill false it stays.
    const r = await pageCall(s.browser, 'test_proxy', {
      proxy: 'socks5://127.0.0.1:9',
      options: { channel: 'none-such', kill: false, timeout_secs: 30 },
    })
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(r.v.code, 303)
    const pid = r.v.pid
    assert.ok(pid > 0 && alive(pid), 'the core runs')
    s.expectEnd()
    await s.browser.execute(() => {
      window.call('host:window.close', { label: 'splashscreen' }).catch(() => {})
      setTimeout(() => window.call('host:window.close', { label: 'main' }), 100)
    })
    for (let i = 0; i < 150 && alive(pid); i++) await sleep(100)
    assert.equal(alive(pid), false, 'the core was stopped by the close request')
  } finally {
    await endSession(s)
    home.remove()
  }
})
