// The system folder picker in the real program, driven by real key presses.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { FIXTURES, TOOL_LIMIT_MS, useDisplayAndDriver, endSession, launch, makeHome, sleep } from './harness.mjs'

const x = useDisplayAndDriver()

// Runs xdotool on the test display; a call that hangs fails instead of stalling the run.
const xdotool = (...args) =>
  execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: x.display.display }, timeout: TOOL_LIMIT_MS })

function findWindow(name) {
  try {
    return xdotool('search', '--onlyvisible', '--name', name)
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
    const id = await waitFor(() => findWindow('^Select a folder$'))
    assert.ok(id, 'the folder picker appeared')
    // The page stays responsive while the picker is open: the main thread is not blocked.
    assert.equal(await s.browser.execute(() => 1 + 1), 2)
    // A real key press (XTEST) to the focused picker; synthetic events sent to a window are ignored by GTK.
    xdotool('windowactivate', '--sync', id)
    await sleep(300)
    xdotool('key', 'Escape')
    const result = await waitFor(() => s.browser.execute(() => window.pickResult))
    assert.deepEqual(result, { ok: false, v: 'No directory selected' })
  } finally {
    await endSession(s)
    home.remove()
  }
})

// Ids of the visible folder pickers.
function pickers() {
  try {
    return xdotool('search', '--onlyvisible', '--name', '^Select a folder$')
      .toString()
      .split('\n')
      .filter(Boolean)
  } catch {
    return []
  }
}

// The first truthy value of fn, polled until `ms` have passed (a picker opens slowly on a loaded machine).
async function waitFor(fn, ms = 30000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v || Date.now() > end) return v || undefined
    await sleep(100)
  }
}

function key(id, ...keys) {
  xdotool('windowactivate', '--sync', id)
  xdotool('sleep', '0.3', 'key', '--delay', '50', ...keys)
}

test('overlapping pickers answer each as it closes, a chosen folder comes back as its path', async () => {
  const home = makeHome()
  const chosen = join(home.dir, 'audio root')
  mkdirSync(chosen)
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    const start = (slot) =>
      s.browser.execute((slot) => {
        window.picks = window.picks || {}
        window.picks[slot] = null
        window.call('select_directory').then(
          (v) => (window.picks[slot] = { ok: true, v }),
          (e) => (window.picks[slot] = { ok: false, v: e }),
        )
      }, slot)
    const result = (slot) => s.browser.execute((slot) => window.picks[slot], slot)

    await start('first')
    const [first] = (await waitFor(() => pickers().length === 1 && pickers())) ?? []
    assert.ok(first, 'the first picker appeared')
    await start('second')
    const second = await waitFor(() => pickers().find((id) => id !== first))
    assert.ok(second, 'a second picker appeared beside the first')

    // The first one closes while the second stays open: its call answers without waiting.
    key(first, 'Escape')
    assert.deepEqual(await waitFor(() => result('first')), { ok: false, v: 'No directory selected' })
    assert.equal(await result('second'), null)
    assert.deepEqual(await waitFor(() => pickers().length === 1 && pickers()), [second])

    // The second one is given a folder by its typed location (from the home folder: the picker
    // opens on its recent files, where nothing can be selected).
    key(second, 'alt+Home', 'ctrl+l')
    xdotool('type', '--delay', '20', chosen)
    // Return accepts the typed location. On a loaded machine the picker may still be settling
    // (its home folder loading) and drop the press: it is pressed again while the picker stays open.
    let picked
    for (let i = 0; i < 5 && !picked && pickers().includes(second); i++) {
      key(second, 'Return')
      picked = await waitFor(() => result('second'), 5000)
    }
    assert.deepEqual(picked ?? (await waitFor(() => result('second'))), { ok: true, v: chosen })
  } finally {
    await endSession(s)
    home.remove()
  }
})
