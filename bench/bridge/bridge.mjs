// 5 MB through the real bridge in the real web view: write_file_bytes (page -> core) and
// read_audio_file (core -> page), each timed in the page from the call to the settled promise.
// Usage: node bench/bridge/bridge.mjs  (needs the built program, see tests/e2e/harness.mjs)
import { join } from 'node:path'
import { rmSync } from 'node:fs'
import { FIXTURES, startDisplay, startDriver, launch, makeHome } from '../../tests/e2e/harness.mjs'

const display = await startDisplay()
const driver = await startDriver(display.display)
const home = makeHome()
const s = await launch(driver, { ...home.env, TOLVANY_PAGE_DIR: join(FIXTURES, 'never-ready') })
const file = join(home.dir, 'bench.mp3')
try {
  const result = await s.browser.executeAsync(async (path, done) => {
    const call = (cmd, args) =>
      window.webkit.messageHandlers.tolvany
        .postMessage(JSON.stringify(Object.assign({}, args, { cmd, callback: 1, error: 2 })))
        .then((t) => JSON.parse(t))
      .then((a) => (a.ok ? a.v : Promise.reject(a.v)))
    const n = 5 * 1024 * 1024
    const buf = new Uint8Array(n)
    for (let i = 0; i < n; i++) buf[i] = (i * 2654435761) >>> 24
    const rounds = 5
    const w = [], r = []
    for (let k = 0; k < rounds; k++) {
      let t0 = performance.now()
      await call('write_file_bytes', { path, content: Array.from(buf) })
      w.push(performance.now() - t0)
      t0 = performance.now()
      const back = new Uint8Array(await call('read_audio_file', { path }))
      r.push(performance.now() - t0)
      if (back.length !== n || back[12345] !== buf[12345]) return done({ error: 'mismatch' })
    }
    done({ write_file_bytes_ms: Math.min(...w), read_audio_file_ms: Math.min(...r), rounds })
  }, file)
  console.log(JSON.stringify({ bytes: 5 * 1024 * 1024, ...result }))
} finally {
  try { await s.browser.deleteSession() } catch {}
  rmSync(file, { force: true })
  home.remove()
  driver.stop()
  display.stop()
}
