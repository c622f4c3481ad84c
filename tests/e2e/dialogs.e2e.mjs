// The system folder picker in the real program: cancelled with a key press.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { FIXTURES, useDisplayAndDriver, endSession, launch, makeHome, sleep } from './harness.mjs'

const x = useDisplayAndDriver()

function findWindow(name) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', name], {
      env: { ...process.env, DISPLAY: x.display.display },
    })
      .toString()
      .split('\n')
      .filter(Boolean)[0]
  } catch {
    return undefined
  }
}

test('select_directory cancelled with Escape answers "No directory selected"', async () => {
  const home = makeHome()
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    await s.browser.execute(() => {
      window.pickResult = null
      window.call('select_directory').then(
        (v) => (window.pickResult = { ok: true, v }),
        (e) => (window.pickResult = { ok: false, v: e }),
      )
    })
    let id
    for (let i = 0; i < 100 && !id; i++) {
      await sleep(100)
      id = findWindow('^Select a folder$')
    }
    assert.ok(id, 'the folder picker appeared')
    // The page stays responsive while the picker is open: the main thread is not blocked.
    assert.equal(await s.browser.execute(() => 1 + 1), 2)
    // A real key press (XTEST) to the focused picker; synthetic events sent to a window are ignored by GTK.
    const env = { ...process.env, DISPLAY: x.display.display }
    execFileSync('xdotool', ['windowactivate', '--sync', id], { env })
    await sleep(300)
    execFileSync('xdotool', ['key', 'Escape'], { env })
    let result = null
    for (let i = 0; i < 50 && !result; i++) {
      await sleep(100)
      result = await s.browser.execute(() => window.pickResult)
    }
    assert.deepEqual(result, { ok: false, v: 'No directory selected' })
  } finally {
    await endSession(s)
    home.remove()
  }
})
