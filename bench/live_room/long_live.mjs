// A long live in the real program, started from its page as a host does (sign in, project, Douyin
// room, start), while the push channel sends a chat message or a gift every 2 s in turn. Every
// script line and reply is a 2 s tone from the read-aloud peer, so the silences recorded on the
// sink's monitor are the waits between lines. Prints: crashes (the program's log, an unasked exit),
// silences over 1 s, lines played twice in a row, how long each chat message waited for its reply,
// and the memory of the program (RSS) and its web process after 5 minutes and at the end.
//   node bench/live_room/long_live.mjs [minutes=30]
import { readFileSync, writeFileSync } from 'node:fs'
import { sleep } from '../../tests/e2e/harness.mjs'
import { post } from '../../tests/e2e/live_room_rig.mjs'
import { RATE, openLiveRoom, installProbe, readProbe, mergeProbe, emptyProbe, silences, quantiles, memory, mb, webMaps } from './probe.mjs'

const minutes = Number(process.argv[2] ?? 30)
const INTERVAL = 2000
// LONG_LIVE_QUIET=1: the push channel sends nothing (the script lines alone, for comparison)
const quiet = process.env.LONG_LIVE_QUIET === '1'

const { r, s, browser, close } = await openLiveRoom({ minutes })
let fault = ''
try {
  await installProbe(browser)
  const probe = emptyProbe()
  const sent = [] // [ms, content] of the chat messages
  let gifts = 0
  const t0 = Date.now()
  const end = t0 + minutes * 60000
  const recordingStart = Date.now()
  const recording = r.sound.record('speaker.monitor', minutes * 60000, RATE)
  let at5 = null
  let n = 0
  let nextRead = Date.now() + 30000
  // the web process's mappings every 30 s: LONG_LIVE_MAPS=file.json
  const mapLog = process.env.LONG_LIVE_MAPS ? [] : null
  while (Date.now() < end) {
    const due = t0 + n * INTERVAL
    if (Date.now() < due) await sleep(due - Date.now())
    if (quiet) {
      // no room events: the script lines alone
    } else if (n % 2 === 0) {
      const content = `问题${n / 2}号这个杯子好用吗`
      sent.push([Date.now(), content])
      await post(r.pushPorts.control, '/send', { frames: [{ messages: [{ method: 'WebcastChatMessage', body: { user: { id: String(2000 + (n % 50)), nickName: `观众${n % 50}` }, content } }] }] })
    } else {
      gifts++
      await post(r.pushPorts.control, '/send', { frames: [{ messages: [{ method: 'WebcastGiftMessage', body: { user: { id: '3001', nickName: '送礼' }, repeatCount: '1', gift: { name: '玫瑰', diamondCount: 1 } } }] }] })
    }
    n++
    if (!at5 && Date.now() - t0 >= 5 * 60000) at5 = memory(s)
    if (Date.now() >= nextRead) {
      mergeProbe(probe, await readProbe(browser))
      nextRead += 30000
      if (mapLog) mapLog.push({ ms: Date.now() - t0, web: webMaps(s) })
      if (s.endedAt !== undefined) throw new Error('the program ended during the live')
    }
  }
  const samples = await recording
  await sleep(15000) // the replies to the last messages
  mergeProbe(probe, await readProbe(browser))
  const atEnd = memory(s)
  if (mapLog) {
    mapLog.push({ ms: Date.now() - t0, web: webMaps(s) })
    writeFileSync(process.env.LONG_LIVE_MAPS, JSON.stringify(mapLog))
  }
  const stillLive = await browser.execute(() => document.querySelector('.live-room__start')?.textContent.includes('停止AI直播'))

  // lines: each non-empty player text after a change
  const lines = probe.plays.filter(([, t]) => t)
  let twice = 0
  for (let i = 1; i < probe.plays.length; i++) {
    // the same line again right after the previous one ended (only an empty text between them)
    const [, a] = probe.plays[i - 1]
    if (!a && i >= 2 && probe.plays[i][1] && probe.plays[i][1] === probe.plays[i - 2][1]) twice++
  }
  const waits = []
  let missed = 0
  for (const [at, content] of sent) {
    const heard = lines.find(([t, text]) => t >= at && text.includes(content))
    if (heard) waits.push(heard[0] - at)
    else missed++
  }
  const sil = silences(samples)
  // the raw records for a closer look: LONG_LIVE_DUMP=file.json
  if (process.env.LONG_LIVE_DUMP) {
    const asked = (await r.chat.requests()).map((q) => {
      try {
        return JSON.parse(q.body).messages.at(-1).content
      } catch {
        return null
      }
    })
    writeFileSync(process.env.LONG_LIVE_DUMP, JSON.stringify({ t0, recordingStart, sent, plays: probe.plays, gaps: sil.gaps, asked }))
  }
  const long = sil.gaps.filter((g) => g.ms > 1000)
  console.log(`live of ${minutes} min, ${sent.length} chat messages and ${gifts} gifts, one every ${INTERVAL} ms; still live at the end: ${stillLive}`)
  console.log(`lines shown: ${lines.length}; played twice in a row: ${twice}`)
  console.log(`reply wait ms (message sent -> its reply shown as playing): ${quantiles(waits)}; within ${2 * INTERVAL} ms: ${waits.filter((w) => w <= 2 * INTERVAL).length}; not played within 15 s of the end: ${missed}`)
  console.log(`sink: loud ${(100 * sil.loudShare).toFixed(0)}%, silence before the first sound ${sil.lead} ms, gaps ms ${quantiles(sil.gaps.map((g) => g.ms))}; over 1 s: ${long.length}${long.length ? ` (first at s ${long.slice(0, 8).map((g) => `${(g.at / 1000).toFixed(0)}:${g.ms}`).join(' ')})` : ''}`)
  console.log(`frame gaps ms (worst per second): ${quantiles(probe.frameGaps)}; long tasks: ${probe.longTasks.length ? quantiles(probe.longTasks) : 'none reported'}`)
  const listNodes = probe.nodes.map(([, l]) => l)
  console.log(`message list elements: ${quantiles(listNodes)}; page elements at the end: ${probe.nodes.at(-1)?.[2]}`)
  // speech failures of the program (a reply that cannot be synthesized is never played)
  const failed = readFileSync(s.log, 'utf8').split('\n').filter((l) => l.includes('TTS 失败'))
  console.log(`speech syntheses failed: ${failed.length}${failed.length ? ` (first: ${failed[0].slice(0, 200)})` : ''}`)
  if (at5) console.log(`memory after 5 min: ${mb(at5)}`)
  console.log(`memory at the end:   ${mb(atEnd)}`)
  if (at5) console.log(`growth: program ${(atEnd.program - at5.program).toFixed(1)} MB, web ${(atEnd.web - at5.web).toFixed(1)} MB`)
} catch (e) {
  fault = String(e?.stack ?? e)
} finally {
  await close(fault)
}
