// 10,000 chat messages pushed over one minute into a running live, in the real program started
// from its page as a host does (sign in, project, Douyin room, start). The same live first runs
// for a while in an empty room (the plain case) and is measured the same way. Every line is a 2 s
// tone from the read-aloud peer, so the silences recorded on the sink's monitor are the gaps
// between two played lines. Prints, per phase: the page's longest main-thread task in each second
// (the longest a 5 ms timer loop was held up; long-task entries too when WebKit reports them),
// the longest task in each second that changed the message list, the longest wait between two
// animation frames in each second, the message list's element
// count over time, and the gaps between lines.
//   node bench/live_room/messages.mjs [messages=10000] [seconds=60]
import { waitFor } from '../../tests/e2e/harness.mjs'
import { texts, post } from '../../tests/e2e/live_room_rig.mjs'
import { RATE, openLiveRoom, installProbe, readProbe, silences, quantiles, memory, mb } from './probe.mjs'

const total = Number(process.argv[2] ?? 10000)
const seconds = Number(process.argv[3] ?? 60)

const { r, s, browser, close } = await openLiveRoom()
let fault = ''

function report(name, probe, sound) {
  const sil = silences(sound)
  const list = probe.nodes.map(([, l]) => l)
  const longest = probe.longTasks.length ? Math.max(...probe.longTasks) : null
  console.log(`${name}:`)
  console.log(`  longest main-thread task per second ms: ${quantiles(probe.blocked)}; seconds with one over 50 ms: ${probe.blocked.filter((b) => b > 50).length}`)
  console.log(`  longest task that changed the message list, per second ms: ${quantiles(probe.listUpdate)}; hold-ups over 50 ms with a change of the list: ${probe.blockedWithList}, without: ${probe.blockedWithoutList}`)
  console.log(`  long-task entries: ${longest === null ? 'none' : `${longest.toFixed(0)} ms longest (${probe.longTasks.length} over 50 ms)`}; worst frame gap per second ms: ${quantiles(probe.frameGaps)}`)
  console.log(`  message list elements, once a second: ${quantiles(list)}; whole page elements: ${quantiles(probe.nodes.map(([, , a]) => a))}`)
  console.log(`  gaps between lines on the sink ms: ${quantiles(sil.gaps.map((g) => g.ms))} (loud ${(100 * sil.loudShare).toFixed(0)}%)`)
  console.log(`  lines shown: ${probe.plays.filter(([, t]) => t).length}`)
}

try {
  console.log(`long-task entries reported by the page: ${await installProbe(browser)}`)

  // the plain case: the same live, nobody writing
  const quiet = await r.sound.record('speaker.monitor', (seconds + 2) * 1000, RATE)
  report('empty room', await readProbe(browser), quiet)
  console.log(`  memory: ${mb(memory(s))}`)

  const before = r.push.events.length
  const asked = (await r.chat.requests()).length
  const spoken = r.speech.requests()
  const busy = r.sound.record('speaker.monitor', (seconds + 2) * 1000, RATE)
  await post(r.pushPorts.control, '/stream', { rate: total / seconds, seconds })
  const streamed = await waitFor('the stream to end', () => r.push.events.slice(before).find((e) => e.event === 'streamed'), (seconds + 60) * 1000)
  const loud = await busy
  const probe = await readProbe(browser)
  report(`${streamed.sent} messages over ${seconds} s`, probe, loud)
  console.log(`  memory: ${mb(memory(s))}`)
  console.log(`  replies asked of the chat service during the stream: ${(await r.chat.requests()).length - asked}; syntheses: ${r.speech.requests() - spoken}`)
  // the page took the last of them
  const last = String(streamed.times.at(-1))
  await waitFor('the last message listed', async () => (await texts(browser, '.live-room__msg')).some((m) => m.includes(last)), 60000)
  const shown = await texts(browser, '.live-room__msg')
  console.log(`  list after the stream: ${shown.length} messages, the last sent among them`)
} catch (e) {
  fault = String(e?.stack ?? e)
} finally {
  await close(fault)
}
