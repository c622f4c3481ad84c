// End-to-end harness: the real program under Xvfb with a window manager, driven through
// WebKitWebDriver, with its top-level windows read back from the X server.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, chmodSync, mkdirSync, rmSync, readFileSync, readdirSync } from 'node:fs'
import { tmpdir, constants as osConstants } from 'node:os'
import { join, dirname, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import net from 'node:net'
import http from 'node:http'
import { before, after } from 'node:test'

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
export const BUILD = process.env.TOLVANY_BUILD_DIR || join(ROOT, 'build')
export const PROGRAM = process.env.TOLVANY_PROGRAM || join(BUILD, 'tolvany')
export const FIXTURES = join(ROOT, 'tests', 'e2e', 'fixtures')

const { remote } = await import(pathToFileURL(join(ROOT, 'ui', 'node_modules', 'webdriverio', 'build', 'node.js')).href)

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** Polls `fn` every 100 ms until it gives a true value, which it returns; fails after `ms`. */
export async function waitFor(what, fn, ms = 30000) {
  const end = Date.now() + ms
  let last
  while (Date.now() < end) {
    try {
      last = await fn()
      if (last) return last
    } catch (e) {
      last = e
    }
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`)
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer()
    s.unref()
    s.on('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

// Limits that only bound a failure: generous, since a loaded machine starts programs slowly.
const START_LIMIT_MS = 60000
// A helper program (xdotool, xprop) that has not answered by then is taken as stuck.
export const TOOL_LIMIT_MS = 30000

/**
 * Xvfb on a free display of `size` (WIDTHxHEIGHT), with openbox so that maximize is real. A display
 * whose server lost its socket at once (an ending server of the same number may remove it) is
 * started again.
 */
export async function startDisplay(size = '1600x1000') {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startDisplayOnce(size)
    } catch (e) {
      if (attempt >= 3 || !e.retry) throw e
    }
  }
}

async function startDisplayOnce(size) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  // Its error stream is read all along (a full pipe would stop the server); the tail is kept.
  let errors = ''
  xvfb.stderr.on('data', (d) => (errors = (errors + d).slice(-2000)))
  let timer
  const display = await new Promise((res, rej) => {
    let buf = ''
    xvfb.stdio[3].on('data', (d) => {
      buf += d
      if (buf.includes('\n')) res(':' + buf.trim())
    })
    xvfb.on('exit', (c) => rej(new Error(`Xvfb exited ${c}: ${errors}`)))
    timer = setTimeout(() => rej(new Error('Xvfb did not start')), START_LIMIT_MS)
  }).finally(() => clearTimeout(timer))
  const env = { ...process.env, DISPLAY: display }
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  let wmErrors = ''
  wm.stderr.on('data', (d) => (wmErrors = (wmErrors + d).slice(-2000)))
  // Wait until the window manager owns the screen: without it nothing is maximized.
  const end = Date.now() + START_LIMIT_MS
  for (;;) {
    try {
      const out = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, timeout: TOOL_LIMIT_MS }).toString()
      if (out.includes('window id')) break
    } catch {}
    if (Date.now() > end || wm.exitCode !== null) {
      wm.kill()
      xvfb.kill()
      throw Object.assign(new Error(`the window manager did not start: ${wmErrors.trim()}`), { retry: wm.exitCode !== null })
    }
    await sleep(100)
  }
  return {
    display,
    stop() {
      wm.kill()
      xvfb.kill()
    },
  }
}

/**
 * WebKitWebDriver on a free port. The port is free when picked but may be taken before the
 * driver binds it; the driver then exits at once, and another port is tried.
 */
export async function startDriver(display) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort()
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...process.env, DISPLAY: display },
      stdio: ['ignore', 'inherit', 'inherit'],
    })
    const end = Date.now() + START_LIMIT_MS
    while (driver.exitCode === null && driver.signalCode === null && Date.now() < end) {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/status`)
        if (r.ok && driver.exitCode === null) return { port, stop: () => driver.kill() }
      } catch {}
      await sleep(100)
    }
    driver.kill()
    if (Date.now() >= end) throw new Error('WebKitWebDriver did not answer')
  }
  throw new Error('WebKitWebDriver could not get a port')
}

/** A fresh home for one program instance: settings, data and cache folders. */
export function makeHome(settings = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tolvany-e2e-'))
  for (const d of ['config', 'data', 'cache', 'runtime']) mkdirSync(join(home, d), { mode: 0o700 })
  const settingsFile = join(home, 'settings.json')
  writeFileSync(settingsFile, JSON.stringify(settings))
  return {
    dir: home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
      TOLVANY_SETTINGS: settingsFile,
      TOLVANY_HOME: home,
    },
    // The program's web processes may still be writing caches a moment after it exits.
    remove: () => rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }),
  }
}

/**
 * Starts the program under the driver. `env` is the program's environment on top of the
 * driver's (a launcher script carries it, since the driver starts the program itself). The
 * launcher keeps the program as its child so that its exit status is known; a watch notes when the
 * program ends. A test that ends the program itself says so with `s.expectEnd()`.
 */
export async function launch(driver, env = {}, { certificates } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-launch-'))
  const launcher = join(dir, 'launch.sh')
  const exports = Object.entries({ NO_AT_BRIDGE: '1', ...env })
    .map(([k, v]) => `export ${k}='${String(v).replace(/'/g, `'\\''`)}'`)
    .join('\n')
  const log = join(dir, 'program.log')
  const pidFile = join(dir, 'program.pid')
  const statusFile = join(dir, 'program.status')
  writeFileSync(
    launcher,
    `#!/bin/sh\n${exports}\n'${PROGRAM}' "$@" >>'${log}' 2>&1 <&0 &\nchild=$!\necho $child >'${pidFile}'\n` +
      `trap 'kill -TERM $child 2>/dev/null' TERM INT HUP\n` +
      // wait returns early when a trap runs: wait again until the program is gone.
      `while :; do wait $child; st=$?; kill -0 $child 2>/dev/null || break; done\n` +
      `echo $st >'${statusFile}'\nexit $st\n`,
  )
  chmodSync(launcher, 0o755)
  const started = Date.now()
  const browser = await remote({
    hostname: '127.0.0.1',
    port: driver.port,
    logLevel: 'silent',
    connectionRetryCount: 0,
    // A command may take long on a loaded machine (a large body through the page): this bounds a hang.
    connectionRetryTimeout: 600000,
    capabilities: {
      'wdio:enforceWebDriverClassic': true,
      // `certificates` ([{host, certificateFile}]): server certificates made for the run, trusted for
      // their hosts by the session's web context.
      'webkitgtk:browserOptions': { binary: launcher, args: ['--automation'], ...(certificates ? { certificates } : {}) },
    },
  })
  let pid
  try {
    pid = Number(readFileSync(pidFile, 'utf8'))
  } catch {}
  const s = { browser, started, log, dir, pid, statusFile, endAsked: false, endedAt: undefined }
  s.expectEnd = () => {
    s.endAsked = true
  }
  // Notes the first moment the program is seen gone, and every helper process seen under it (a
  // program that dies leaves them to be ended).
  s.seen = new Map() // pid -> start time, so that a reused pid is never taken for it
  s.watch = setInterval(() => {
    if (s.endedAt !== undefined || !pid) return
    if (!running(pid)) s.endedAt = Date.now()
    else for (const p of programProcesses(s)) if (!s.seen.has(p)) s.seen.set(p, procStart(p))
  }, 250)
  s.watch.unref()
  return s
}

/** How the program ended, from its launcher: "status N", "signal NAME", or undefined while it runs. */
export function exitOf(s) {
  let st
  try {
    st = Number(readFileSync(s.statusFile, 'utf8'))
  } catch {
    return undefined
  }
  if (st > 128) {
    const name = Object.entries(osConstants.signals).find(([, n]) => n === st - 128)?.[0]
    return `signal ${name ?? st - 128}`
  }
  return `status ${st}`
}

// State letter of a process from /proc, or undefined when it is gone.
function procState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0]
  } catch {
    return undefined
  }
}

// Start time of a process (clock ticks after boot), or undefined when it is gone.
function procStart(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]
  } catch {
    return undefined
  }
}

const running = (pid) => {
  const st = procState(pid)
  return st !== undefined && st !== 'Z' && st !== 'X'
}

/** The program and its helper processes (web and network processes), while the program runs. */
export function programProcesses(s) {
  if (!s.pid) return []
  const parents = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]))
    } catch {}
  }
  const tree = [s.pid]
  for (let i = 0; i < tree.length; i++) for (const [p, pp] of parents) if (pp === tree[i]) tree.push(p)
  return tree.filter(running)
}

/**
 * Waits until every process of `procs` has ended (the helpers write the page's storage on their
 * way out); what is left after `ms` is killed, so that nothing of one test outlives it.
 */
export async function waitForExit(procs, ms = START_LIMIT_MS) {
  const end = Date.now() + ms
  while (procs.some(running) && Date.now() < end) await sleep(50)
  const left = procs.filter(running)
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {}
  }
  return left.length === 0
}

/** Top-level windows of the program, by role: {role: {visible, maximized, width, height}}. */
export function windows(display) {
  const env = { ...process.env, DISPLAY: display }
  const out = {}
  let ids = []
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Tolvany$'], { env, timeout: TOOL_LIMIT_MS })
      .toString()
      .split('\n')
      .filter(Boolean)
  } catch {
    return out
  }
  for (const id of ids) {
    try {
      const props = execFileSync('xprop', ['-id', id, 'WM_WINDOW_ROLE', '_NET_WM_STATE'], { env, timeout: TOOL_LIMIT_MS }).toString()
      const role = /WM_WINDOW_ROLE\(STRING\) = "([^"]*)"/.exec(props)?.[1] ?? '?'
      const geo = execFileSync('xdotool', ['getwindowgeometry', id], { env, timeout: TOOL_LIMIT_MS }).toString()
      const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(geo) ?? []
      out[role] = {
        visible: true,
        maximized: props.includes('_NET_WM_STATE_MAXIMIZED_VERT') && props.includes('_NET_WM_STATE_MAXIMIZED_HORZ'),
        width: Number(w),
        height: Number(h),
      }
    } catch {}
  }
  return out
}

/** Records the windows every 100 ms until stopped; returns [{t, wins}] with t in ms from `from`. */
export function watchWindows(display, from) {
  const samples = []
  let on = true
  const loop = (async () => {
    while (on) {
      samples.push({ t: Date.now() - from, wins: windows(display) })
      await sleep(100)
    }
  })()
  return {
    samples,
    async stop() {
      on = false
      await loop
      return samples
    },
  }
}

/**
 * Runs a bridge call in the page and returns {ok, v}: a POST over the page scheme with the key the
 * page holds (the program's own pages, and the top frame of a granted outside page), or with none.
 * A byte-list answer comes back as an array of numbers; a response the page may not read gives
 * {ok: false, v: 'fetch failed: ...'}.
 */
export async function pageCall(browser, cmd, args = {}) {
  return browser.executeAsync(
    (cmd, args, done) => {
      const message = JSON.stringify(Object.assign({}, args, { cmd, callback: 1, error: 2 }))
      const headers = { 'X-Tolvany-Key': window.__TOLVANY_KEY__ || '', 'Content-Type': 'application/x-tolvany-call' }
      const url = location.protocol === 'app:' ? '/__tolvany/call' : 'app://localhost/__tolvany/call'
      fetch(url, { method: 'POST', headers, body: message })
        .then(async (r) => {
          const type = r.headers.get('content-type') || ''
          if (type.startsWith('text/plain')) return done({ ok: false, v: await r.text() })
          if (type.startsWith('application/octet-stream')) return done({ ok: true, v: Array.from(new Uint8Array(await r.arrayBuffer())) })
          done({ ok: true, v: JSON.parse(await r.text()) })
        })
        .catch((e) => done({ ok: false, v: 'fetch failed: ' + e }))
    },
    cmd,
    args,
  )
}

// Lines of a program log that mean a crash: WebKit's allocator panic, a crashed web process (the
// host writes "web-process-terminated" when one ends unasked), a fatal signal or an uncaught exception.
const CRASH =
  /pas panic|WebProcess CRASHED|[Ww]eb process crashed|web-process-terminated|Segmentation fault|SIGSEGV|SIGABRT|terminate called|AddressSanitizer|core dumped/

/** The lines of the program's log that show a crash (empty when none). */
export function crashLines(s) {
  let text = ''
  try {
    text = readFileSync(s.log, 'utf8')
  } catch {}
  return text.split('\n').filter((l) => CRASH.test(l))
}

/** Goes to a page by its path, through the router (as a menu click does), and waits for `pageClass`. */
export async function goTo(browser, path, pageClass) {
  await browser.execute((p) => {
    window.history.pushState({}, '', p)
    window.dispatchEvent(new PopStateEvent('popstate'))
  }, path)
  await waitFor(`the page ${path}`, () => browser.execute((c) => !!document.querySelector(c), pageClass))
}

/** One display and one driver for the tests of a file; returns a holder filled before the tests. */
export function useDisplayAndDriver(size) {
  const env = {}
  before(async () => {
    env.display = await startDisplay(size)
    env.driver = await startDriver(env.display.display)
  })
  after(() => {
    env.driver?.stop()
    env.display?.stop()
  })
  return env
}

/**
 * Ends the session and waits until the program and its helpers are gone. Throws (failing the test)
 * when the program ended before it was asked to (by this or by the test: `s.expectEnd()`), when it
 * ended by a signal or with a failure status, or when its log shows a crash.
 */
export async function endSession(s) {
  clearInterval(s.watch)
  const unasked = s.pid && !s.endAsked && (s.endedAt !== undefined || !running(s.pid))
  const left = [...(s.seen ?? new Map())].filter(([p, t]) => t !== undefined && procStart(p) === t).map(([p]) => p)
  const procs = [...new Set([...left, ...programProcesses(s)])]
  try {
    await s.browser.deleteSession()
  } catch {}
  await waitForExit(procs)
  // The launcher writes the status a moment after the program is gone.
  for (let i = 0; i < 50 && s.pid && exitOf(s) === undefined; i++) await sleep(100)
  const how = exitOf(s)
  const faults = []
  if (unasked) faults.push(`the program ended without being asked (${how ?? 'status unknown'})`)
  else if (how && how !== 'status 0') faults.push(`the program ended with ${how}`)
  const crashed = crashLines(s)
  if (crashed.length) faults.push(`the program's log shows a crash:\n${crashed.slice(0, 5).join('\n')}`)
  if (faults.length) throw new Error(faults.join('\n'))
}

/**
 * A private PulseAudio server of one test, configured by `lines` (module loads and defaults of
 * its start script, after the native protocol on its own socket). Returns {env, server, run,
 * record, stop}: `env` points a program at it, `run` runs a PulseAudio tool against it and
 * `record` captures a source (a null sink's monitor is one) for a while. Null when pulseaudio
 * cannot start here.
 */
export async function startSoundServer(lines) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-pulse-'))
  const socket = join(dir, 'native')
  writeFileSync(
    join(dir, 'server.pa'),
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n${lines.join('\n')}\n`,
  )
  mkdirSync(join(dir, 'run'), { mode: 0o700 })
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: join(dir, 'run'), PULSE_SERVER: `unix:${socket}` }
  const server = spawn(
    '/usr/bin/pulseaudio',
    ['-n', '--daemonize=no', '--system=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes', '-F', join(dir, 'server.pa')],
    { env, stdio: 'ignore' },
  )
  const stop = () => (server.kill(), rmSync(dir, { recursive: true, force: true }))
  const end = Date.now() + START_LIMIT_MS
  while (Date.now() < end && server.exitCode === null) {
    try {
      execFileSync('pactl', ['info'], { env, stdio: 'ignore', timeout: TOOL_LIMIT_MS })
      return {
        env: { PULSE_SERVER: env.PULSE_SERVER },
        server: env.PULSE_SERVER,
        /** starts a PulseAudio tool (pacat, parec, pactl) on this server */
        run: (tool, args, options = {}) => spawn(tool, args, { env, ...options }),
        /** raw signed 16-bit mono samples at `rate` captured from `device` during `ms` */
        async record(device, ms, rate = 8000) {
          const rec = spawn('parec', [`--device=${device}`, '--raw', '--format=s16le', `--rate=${rate}`, '--channels=1', '--latency-msec=20'], {
            env,
            stdio: ['ignore', 'pipe', 'ignore'],
          })
          const chunks = []
          rec.stdout.on('data', (d) => chunks.push(d))
          await sleep(ms)
          rec.kill()
          await new Promise((r) => (rec.exitCode !== null ? r() : rec.once('exit', r)))
          return Buffer.concat(chunks)
        },
        stop,
      }
    } catch {}
    await sleep(100)
  }
  stop()
  return null
}

/** The loudest sample of raw signed 16-bit samples, from 0 to 1. */
export function peakOf(samples) {
  let peak = 0
  for (let i = 0; i + 1 < samples.length; i += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(i)))
  return peak / 32768
}

/** Processes of the program's core for a local port, found by the port's configuration file. */
export function coreProcesses(port) {
  const found = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')
      const state = readFileSync(`/proc/${name}/stat`, 'utf8').split(') ')[1]?.[0]
      if (state !== 'Z' && argv.some((a) => a.endsWith(`/${port}.json`))) found.push(Number(name))
    } catch {}
  }
  return found
}

/**
 * A Node peer whose first stdout line is JSON (a port is a number): `ready` gives it. Later JSON
 * lines are kept as `events`.
 */
export function startNodePeer(args, env = {}) {
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } })
  const events = []
  const ready = new Promise((resolve, reject) => {
    let buf = ''
    let first = null
    child.stdout.on('data', (d) => {
      buf += d
      let nl
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl)
        buf = buf.slice(nl + 1)
        if (first === null) resolve((first = JSON.parse(line)))
        else
          try {
            events.push(JSON.parse(line))
          } catch {}
      }
    })
    child.on('exit', (code) => reject(new Error(`${args[0]} ended (${code})`)))
  })
  ready.catch(() => {})
  return { child, ready, events, stop: () => (child.stdin.end(), child.kill()) }
}

/** POSTs a JSON body to a loopback port; resolves when the answer has been read. */
export const post = (port, path, body = {}) =>
  new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method: 'POST' }, (res) => {
      res.resume()
      res.on('end', resolve)
    })
    req.on('error', reject)
    req.end(JSON.stringify(body))
  })
