// What the live-room benchmarks measure in the running program: a probe in the page (long tasks,
// main-thread blocking seen by a timer loop, frame gaps, the message list's size, every change of
// the player text), silences in a
// recording of the sink, and the memory of the program and its helper processes.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { programProcesses, startDisplay, startDriver, endSession, crashLines, waitFor } from '../../tests/e2e/harness.mjs'
import { wav } from '../../tests/e2e/live_peers.mjs'
import { startRoomPeers, launchRoom, visible, signIn, makeProject, connectRoom, startLive } from '../../tests/e2e/live_room_rig.mjs'

export const RATE = 8000
const WINDOW = RATE / 100 // 10 ms

/** Puts the probe into the page; its records go to window.__probe and are read by `readProbe`. */
export async function installProbe(browser) {
  return browser.execute(() => {
    const p = { longTasks: [], blocked: [], listUpdate: [], blockedWithList: 0, blockedWithoutList: 0, frameGaps: [], plays: [], nodes: [], longtask: false }
    window.__probe = p
    try {
      p.longtask = PerformanceObserver.supportedEntryTypes.includes('longtask')
      if (p.longtask) new PerformanceObserver((l) => l.getEntries().forEach((e) => p.longTasks.push(e.duration))).observe({ type: 'longtask' })
    } catch {
      p.longtask = false
    }
    // main-thread blocking: a timer loop that asks for a tick every TICK ms; the longest time
    // between two ticks beyond TICK in each second is the longest task that held the thread.
    // (WebKit has no long-task entries, and frames include the compositor's time.)
    const TICK = 5
    let lastTick = performance.now()
    let worstBlock = 0
    let blockSecond = lastTick
    // The message list's changes: the time from the last tick (the thread was free then) to the
    // end of the task's change of the list (the observer runs once the change is in the page),
    // and whether a long hold-up had such a change in it.
    let listChanged = false
    let worstList = 0
    const listWatch = new MutationObserver(() => {
      listChanged = true
      worstList = Math.max(worstList, performance.now() - lastTick)
    })
    let watched = null
    const tick = () => {
      const t = performance.now()
      const held = t - lastTick - TICK
      worstBlock = Math.max(worstBlock, held)
      if (held > 50) listChanged ? p.blockedWithList++ : p.blockedWithoutList++
      listChanged = false
      lastTick = t
      const list = document.getElementById('liveMsg')
      if (list !== watched) {
        listWatch.disconnect()
        if (list) listWatch.observe(list, { subtree: true, childList: true, characterData: true, attributes: true })
        watched = list
      }
      if (t - blockSecond >= 1000) {
        p.blocked.push(Math.max(0, worstBlock))
        p.listUpdate.push(worstList)
        worstBlock = 0
        worstList = 0
        blockSecond = t
      }
      setTimeout(tick, TICK)
    }
    setTimeout(tick, TICK)
    // frame timing: the longest wait between two animation frames in each second
    let last = performance.now()
    let worst = 0
    let second = last
    const frame = (t) => {
      worst = Math.max(worst, t - last)
      last = t
      if (t - second >= 1000) {
        p.frameGaps.push(worst)
        worst = 0
        second = t
      }
      requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
    // every change of the line shown as playing (empty between two lines)
    let text = null
    const look = () => {
      const el = document.querySelector('.player-area__text')
      const now = el ? el.textContent.trim() : ''
      if (now !== text) p.plays.push([Date.now(), (text = now)])
    }
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true })
    look()
    // the message list's element count, once a second
    setInterval(() => {
      const list = document.getElementById('liveMsg')
      p.nodes.push([Date.now(), list ? list.getElementsByTagName('*').length : -1, document.getElementsByTagName('*').length])
    }, 1000)
    return p.longtask
  })
}

/** Takes the probe's records since the last call. */
export async function readProbe(browser) {
  return browser.execute(() => {
    const p = window.__probe
    const out = { longTasks: p.longTasks, blocked: p.blocked, listUpdate: p.listUpdate, blockedWithList: p.blockedWithList, blockedWithoutList: p.blockedWithoutList, frameGaps: p.frameGaps, plays: p.plays, nodes: p.nodes }
    p.longTasks = []
    p.blocked = []
    p.listUpdate = []
    p.blockedWithList = p.blockedWithoutList = 0
    p.frameGaps = []
    p.plays = []
    p.nodes = []
    return out
  })
}

/** Merges probe reads. */
export function mergeProbe(into, r) {
  for (const k of ['longTasks', 'blocked', 'listUpdate', 'frameGaps', 'plays', 'nodes']) into[k].push(...r[k])
  into.blockedWithList += r.blockedWithList
  into.blockedWithoutList += r.blockedWithoutList
  return into
}
export const emptyProbe = () => ({ longTasks: [], blocked: [], listUpdate: [], blockedWithList: 0, blockedWithoutList: 0, frameGaps: [], plays: [], nodes: [] })

/**
 * Silences of raw s16le samples at RATE: {gaps: ms between sounding stretches, loudShare,
 * lead: ms of silence before the first sound, tail: ms after the last}.
 */
export function silences(samples) {
  const loud = []
  for (let i = 0; i + WINDOW * 2 <= samples.length; i += WINDOW * 2) {
    let peak = 0
    for (let j = i; j < i + WINDOW * 2; j += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(j)))
    loud.push(peak / 32768 > 0.02)
  }
  const gaps = []
  let lastEnd = -1
  for (let w = 1; w < loud.length; w++) {
    if (loud[w - 1] && !loud[w]) lastEnd = w
    if (!loud[w - 1] && loud[w] && lastEnd >= 0) gaps.push({ at: w * 10, ms: (w - lastEnd) * 10 })
  }
  const first = loud.indexOf(true)
  const lastLoud = loud.lastIndexOf(true)
  return {
    gaps,
    loudShare: loud.filter(Boolean).length / Math.max(1, loud.length),
    lead: first < 0 ? loud.length * 10 : first * 10,
    tail: lastLoud < 0 ? loud.length * 10 : (loud.length - 1 - lastLoud) * 10,
  }
}

export const quantiles = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  if (!s.length) return 'n 0'
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))]
  return `n ${s.length}, median ${Math.round(at(0.5))}, p95 ${Math.round(at(0.95))}, max ${Math.round(s[s.length - 1])}`
}

/** RSS in MB of the program and of its web processes (the sum of them), from /proc. */
export function memory(s) {
  const out = { program: 0, web: 0, other: 0 }
  for (const pid of programProcesses(s)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8')
      const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0)
      const name = /Name:\s+(\S+)/.exec(status)?.[1] ?? ''
      const key = pid === s.pid ? 'program' : /WebProcess|WebKitWebProces/.test(name) ? 'web' : 'other'
      out[key] += kb / 1024
    } catch {}
  }
  return out
}

export const mb = (m) => `program ${m.program.toFixed(1)} MB, web ${m.web.toFixed(1)} MB, network/other ${m.other.toFixed(1)} MB`

/**
 * The program with a started live, reached through its page (sign in, project, room, start), every
 * line a 2 s tone, its peers alive for a run of `minutes`. Returns {r, s, browser, close}; `close(fault)` ends everything and prints the
 * crash count and the fault, if any.
 */
export async function openLiveRoom({ minutes = 10 } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'tolvany-bench-room-'))
  writeFileSync(join(work, 'tone.wav'), wav(2, 24000))
  execFileSync('lame', ['--quiet', '-b', '48', '-m', 'm', join(work, 'tone.wav'), join(work, 'tone.mp3')])
  // the read-aloud peer ends by itself after 10 minutes unless told to live through the run
  const r = await startRoomPeers({ audio: join(work, 'tone.mp3'), speechLifeSeconds: Math.ceil(minutes * 60 + 600) })
  const display = await startDisplay()
  const driver = await startDriver(display.display)
  const { s, home } = await launchRoom(driver, r)
  const { browser } = s
  const close = async (fault) => {
    const crashed = crashLines(s)
    try {
      await endSession(s)
      console.log(`crashes: ${crashed.length}`)
    } catch (e) {
      console.log(`crashes: ${crashed.length}; ${e.message}`)
    }
    home.remove()
    driver.stop()
    display.stop()
    r.stop()
    rmSync(work, { recursive: true, force: true })
    if (fault) {
      console.log(`the run failed: ${fault}`)
      process.exitCode = 1
    }
  }
  try {
    await waitFor('the live-room page', () => visible(browser, '.live-room'), 60000)
    await signIn(browser)
    await makeProject(browser, r)
    await connectRoom(browser, r)
    await startLive(browser, r)
  } catch (e) {
    await close(String(e?.stack ?? e))
    process.exit()
  }
  return { r, s, browser, close }
}

/**
 * Where the web processes' resident memory lies, from /proc/<pid>/status and smaps: the
 * anonymous / file / shared-memory split, the thread count, and the resident kB of each kind of
 * mapping (the malloc heap, anonymous maps by size class, named anonymous maps, shared memory,
 * and file maps by file), and each anonymous map holding 512 kB or more ([address, size, resident]).
 */
export function webMaps(s) {
  const out = []
  for (const pid of programProcesses(s)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8')
      if (!/Name:\s+(WebKitWebProces|WebProcess)/.test(status)) continue
      const field = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)?.[1] ?? 0)
      const kinds = {}
      const big = []
      let name = ''
      let size = 0
      let at = ''
      for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const head = /^([0-9a-f]+)-[0-9a-f]+\s+\S+\s+\S+\s+\S+\s+\d+\s*(.*)$/.exec(line)
        if (head) {
          at = head[1]
          name = head[2].trim()
          continue
        }
        const sz = /^Size:\s+(\d+)/.exec(line)
        if (sz) size = Number(sz[1])
        const rss = /^Rss:\s+(\d+)/.exec(line)
        if (!rss) continue
        let kind
        if (!name) kind = size >= 65536 ? 'anon>=64M' : size >= 1024 ? 'anon>=1M' : 'anon<1M'
        else if (name.startsWith('/memfd:') || name.startsWith('/dev/shm')) kind = `shm ${name.replace(/\s*\(deleted\)$/, '')}`
        else if (name.startsWith('[')) kind = name
        else kind = `file ${name.split('/').pop()}`
        kinds[kind] = (kinds[kind] ?? 0) + Number(rss[1])
        if (!name && Number(rss[1]) >= 512) big.push([at, size, Number(rss[1])])
      }
      out.push({ pid, rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile'), shmem: field('RssShmem'), threads: field('Threads'), kinds, big })
    } catch {}
  }
  return out
}
