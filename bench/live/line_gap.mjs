// The gap between two lines heard on the sink in the real program: a live of `items` script
// lines (each a 2 s tone from the read-aloud peer) plays into a PulseAudio null sink whose
// monitor is recorded; the silences between the tones are the gaps (end of one line to the start
// of the next). The plain way: the same file played back to back in the same web view, each next
// element started from the previous one's end event. Prints the median and the 95th percentile.
//   node bench/live/line_gap.mjs [items]
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startDisplay, startDriver, launch, makeHome, waitFor, endSession, startSoundServer, sleep } from '../../tests/e2e/harness.mjs'
import { buildLivePage, liveSettings, startChatPeer, startReadAloudPeer, wav } from '../../tests/e2e/live_peers.mjs'

const items = Number(process.argv[2] ?? 50)
const RATE = 8000
const WINDOW = RATE / 100 // 10 ms

/** Gaps in ms between sounding stretches of raw s16le samples (a stretch: 10 ms windows above a threshold). */
function gaps(samples) {
  const loud = []
  for (let i = 0; i + WINDOW * 2 <= samples.length; i += WINDOW * 2) {
    let peak = 0
    for (let j = i; j < i + WINDOW * 2; j += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(j)))
    loud.push(peak / 32768 > 0.02)
  }
  const out = []
  out.loudShare = loud.filter(Boolean).length / Math.max(1, loud.length)
  let lastEnd = -1
  for (let w = 1; w < loud.length; w++) {
    if (loud[w - 1] && !loud[w]) lastEnd = w
    if (!loud[w - 1] && loud[w] && lastEnd >= 0) out.push((w - lastEnd) * 10)
  }
  return out
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))]
  return `loud ${(100 * (xs.loudShare ?? 0)).toFixed(0)}% of the recording, n ${s.length}, median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${s[s.length - 1]} ms`
}

const work = mkdtempSync(join(tmpdir(), 'tolvany-bench-gap-'))
writeFileSync(join(work, 'tone.wav'), wav(2, 24000))
execFileSync('lame', ['--quiet', '-b', '48', '-m', 'm', join(work, 'tone.wav'), join(work, 'tone.mp3')])
const [page, chat, speech] = await Promise.all([buildLivePage(), startChatPeer(), startReadAloudPeer(join(work, 'tone.mp3'))])
const sound = await startSoundServer(['load-module module-null-sink sink_name=speaker', 'set-default-sink speaker'])
const display = await startDisplay()
const driver = await startDriver(display.display)
const home = makeHome(liveSettings(chat, speech))
const s = await launch(driver, { ...home.env, ...sound.env, TOLVANY_PAGE_DIR: page, SSL_CERT_FILE: speech.ca })
try {
  const { browser } = s
  await waitFor('the page', () => browser.execute(() => !!window.__live), 60000)
  const root = join(home.dir, 'LiveResource')
  const script = Array.from({ length: items + 2 }, (_, i) => `[类别${i}]\n第${i}句`).join('\n')
  await browser.execute((root, script) => {
    Object.assign(window.__live.inputs.project, { name: 'gap', referenceSpeech: script })
    window.__live.inputs.audioRoot = root
    void window.__live.engine.toggleLiveStreaming()
  }, root, script)
  await waitFor('the first line playing', () => browser.execute(() => !!window.__live.engine.state.currentPlayingText), 300000)
  const live = await sound.record('speaker.monitor', (items + 1) * 2150 + 2000, RATE)
  await browser.execute(() => void window.__live.engine.toggleLiveStreaming())
  await sleep(1000)
  const all = gaps(live)
  const engineGaps = all.slice(0, items)
  engineGaps.loudShare = all.loudShare
  console.log(`engine: ${stats(engineGaps)}`)

  // the plain way: the same file, each next element started from the previous one's end
  const d = new Date()
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
  const bareRun = sound.record('speaker.monitor', 21 * 2150 + 2000, RATE)
  await browser.execute((path, n) => {
    window.__bare = ''
    window.__live.playBackToBack(path, n).then((r) => (window.__bare = r), (e) => (window.__bare = String(e)))
  }, join(root, 'gap', day, '0.mp3'), 20)
  const bare = await waitFor('the plain run', () => browser.execute(() => window.__bare), 120000)
  const bareGaps = gaps(await bareRun)
  console.log(`plain:  ${stats(bareGaps)} (${bare})`)
} finally {
  await endSession(s)
  home.remove()
  sound.stop()
  driver.stop()
  display.stop()
  chat.stop()
  speech.stop()
  rmSync(page, { recursive: true, force: true })
  rmSync(work, { recursive: true, force: true })
}
