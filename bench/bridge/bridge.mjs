// The call bridge in the real web view, side by side with a bare fetch() of the same bytes from the
// page scheme: 5 MB from the core into a Uint8Array (read_audio_file) and back (write_file_bytes),
// a small command's round trip, and the program's extra memory for a 5 MB transfer (growth of the
// peak resident size of the program's own process over the first read and the first write).
// Usage: node bench/bridge/bridge.mjs  (needs the built program, see tests/e2e/harness.mjs)
import { join } from 'node:path'
import { mkdtempSync, writeFileSync, symlinkSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { FIXTURES, startDisplay, startDriver, launch, makeHome, endSession } from '../../tests/e2e/harness.mjs'

const N = 5 * 1024 * 1024
const bytes = Buffer.alloc(N)
for (let i = 0; i < N; i++) bytes[i] = (i * 2654435761) >>> 24

// A page folder: the test page with its call helper, and the same 5 MB as a page file.
const pages = mkdtempSync(join(tmpdir(), 'tolvany-bench-pages-'))
writeFileSync(join(pages, 'index.html'), '<!doctype html><meta charset="utf-8"><title>bench</title><script src="/call.js"></script>')
writeFileSync(join(pages, 'splashscreen.html'), '<!doctype html><title>splash</title>')
symlinkSync(join(FIXTURES, 'call.js'), join(pages, 'call.js'))
writeFileSync(join(pages, 'bench.bin'), bytes)

const display = await startDisplay()
const driver = await startDriver(display.display)
const home = makeHome()
const file = join(home.dir, 'bench.mp3')
writeFileSync(file, bytes)
const s = await launch(driver, { ...home.env, TOLVANY_PAGE_DIR: pages })
const peak = () => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]) * 1024
try {
  await s.browser.setTimeout({ script: 600000 })
  // Memory: one 5 MB read, then one 5 MB write, measured on the program's own process.
  await s.browser.executeAsync((done) => window.call('host:window.label').then(done))
  const p0 = peak()
  await s.browser.executeAsync((path, done) => window.call('read_audio_file', { path }).then((b) => { window.kept = b; done() }), file)
  const p1 = peak()
  await s.browser.executeAsync((path, done) => window.call('write_file_bytes', { path: path + '.out', content: window.kept }).then(() => done()), file)
  const p2 = peak()
  const memory = {
    read_peak_growth_x: +((p1 - p0) / N).toFixed(2),
    write_peak_growth_x: +((p2 - p1) / N).toFixed(2),
  }

  const result = await s.browser.executeAsync(async (path, done) => {
    const rounds = 15
    const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1]
    const time = async (fn) => {
      const t = []
      for (let k = 0; k < rounds; k++) {
        const t0 = performance.now()
        await fn()
        t.push(performance.now() - t0)
      }
      return { min: Math.min(...t), median: median(t) }
    }
    let data
    const out = {}
    out.read_audio_file_ms = await time(async () => {
      data = await window.call('read_audio_file', { path })
      if (data.length !== 5 * 1024 * 1024) throw new Error('short read')
    })
    out.bare_fetch_read_ms = await time(async () => {
      const b = new Uint8Array(await (await fetch('/bench.bin')).arrayBuffer())
      if (b.length !== 5 * 1024 * 1024) throw new Error('short fetch')
    })
    out.write_file_bytes_ms = await time(() => window.call('write_file_bytes', { path: path + '.out', content: data }))
    out.bare_fetch_write_ms = await time(() => fetch('/bench-sink', { method: 'POST', body: data }).then((r) => r.arrayBuffer()))
    // The page's clock is coarse (about 1 ms): each sample is a batch of 20 calls in a row.
    const small = []
    for (let k = 0; k < 200; k++) {
      const t0 = performance.now()
      for (let j = 0; j < 20; j++) await window.call('file_exists', { path })
      small.push((performance.now() - t0) / 20)
    }
    small.sort((x, y) => x - y)
    out.small_call_ms = { p50: +small[100].toFixed(3), p90: +small[180].toFixed(3) }
    done(out)
  }, file)
  const written = readFileSync(file + '.out')
  if (written.length !== N || written[N - 1] !== bytes[N - 1]) throw new Error('the written file differs')
  console.log(
    JSON.stringify(
      {
        bytes: N,
        ...result,
        program_memory: memory,
      },
      null,
      2,
    ),
  )
} finally {
  await endSession(s).catch((e) => console.error(e.message))
  home.remove()
  rmSync(pages, { recursive: true, force: true })
  driver.stop()
  display.stop()
}
