// The system folder picker in the real program, driven by real key presses.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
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

// Ids of the visible folder pickers.
function pickers() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Select a folder$'], {
      env: { ...process.env, DISPLAY: x.display.display },
    })
      .toString()
      .split('\n')
      .filter(Boolean)
  } catch {
    return []
  }
}

async function waitFor(fn, tries = 100) {
  for (let i = 0; i < tries; i++) {
    const v = await fn()
    if (v) return v
    await sleep(100)
  }
  return undefined
}

function key(id, ...keys) {
  const env = { ...process.env, DISPLAY: x.display.display }
  execFileSync('xdotool', ['windowactivate', '--sync', id], { env })
  execFileSync('xdotool', ['sleep', '0.3', 'key', '--delay', '50', ...keys], { env })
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
    assert.deepEqual(await waitFor(() => result('first'), 50), { ok: false, v: 'No directory selected' })
    assert.equal(await result('second'), null)
    assert.deepEqual(pickers(), [second])

    // The second one is given a folder by its typed location (from the home folder: the picker
    // opens on its recent files, where nothing can be selected).
    key(second, 'alt+Home', 'ctrl+l')
    const env = { ...process.env, DISPLAY: x.display.display }
    execFileSync('xdotool', ['type', '--delay', '20', chosen], { env })
    execFileSync('xdotool', ['sleep', '0.5', 'key', 'Return'], { env })
    assert.deepEqual(await waitFor(() => result('second'), 50), { ok: true, v: chosen })
  } finally {
    await endSession(s)
    home.remove()
  }
})
