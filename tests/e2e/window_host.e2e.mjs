// The window host as a user meets it: no display, private web view folders, the microphone for the
// program's own pages only.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { statSync } from 'node:fs'
import { join } from 'node:path'
import { FIXTURES, PROGRAM, useDisplayAndDriver, endSession, launch, makeHome, startSoundServer } from './harness.mjs'

const x = useDisplayAndDriver()

test('without a display the program says so and ends with status 1', () => {
  const home = makeHome()
  try {
    const env = { ...process.env, ...home.env }
    delete env.DISPLAY
    delete env.WAYLAND_DISPLAY
    const r = spawnSync(PROGRAM, [], { env, encoding: 'utf8', timeout: 60000 })
    assert.equal(r.status, 1, `status ${r.status}, signal ${r.signal}`)
    assert.match(r.stderr, /cannot start: no display could be opened/)
  } finally {
    home.remove()
  }
})

test('the web view keeps its session and local storage in folders private to the user', async () => {
  const home = makeHome()
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  try {
    await s.browser.execute(() => localStorage.setItem('k', 'v'))
    for (const root of [home.env.XDG_DATA_HOME, home.env.XDG_CACHE_HOME]) {
      const found = spawnSync('find', [root, '-type', 'd', '-name', 'webview'], { encoding: 'utf8' }).stdout.trim()
      assert.ok(found, `a webview folder under ${root}`)
      for (const dir of found.split('\n')) assert.equal(statSync(dir).mode & 0o777, 0o700, dir)
    }
  } finally {
    await endSession(s)
    home.remove()
  }
})

// A PulseAudio server of this test with a null sink (whose monitor is a capture source).
async function startPulse() {
  const sound = await startSoundServer([
    'load-module module-null-sink sink_name=e2e_speaker',
    'load-module module-null-source source_name=e2e_microphone',
    'set-default-source e2e_microphone',
  ])
  if (!sound) throw new Error('pulseaudio did not come up')
  return sound
}

// Under WebDriver, WebKit answers capture requests itself, so which pages the host grants is tested
// without a display (access_test); this shows that capture is on and works in the program's page.
test('the program page records from the default microphone', async () => {
  const pulse = await startPulse()
  const home = makeHome()
  const s = await launch(x.driver, { ...home.env, PULSE_SERVER: pulse.server, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
  const capture = () =>
    s.browser.executeAsync((done) => {
      navigator.mediaDevices.getUserMedia({ audio: true }).then(
        (stream) => {
          const n = stream.getAudioTracks().length
          stream.getTracks().forEach((t) => t.stop())
          done(`granted ${n}`)
        },
        (e) => done(`refused ${e.name}`),
      )
    })
  try {
    assert.equal(await capture(), 'granted 1')
  } finally {
    await endSession(s)
    home.remove()
    pulse.stop()
  }
})
