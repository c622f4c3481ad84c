// Start-up side by side in one run, on one Xvfb screen with a window manager: the time from the
// start of a program to the map of its main window, for
//   bare     a bare WebKitGTK program of the same two windows (bare_two_windows.c): the splash page,
//            and a main page that asks for the hand-off 500 ms after its script runs;
//   program  the program with its own page (the page files built into it);
//   program+empty page  the program with a page that only asks for the hand-off after 500 ms
//            (the core's and the bridge's share, without the page's own work).
// Rounds alternate between them, each program with its own home kept across its rounds (the first
// round of each is a warm-up and not counted). Target: program within 1.1x of bare.
// Usage: node bench/startup/startup.mjs [rounds]   (needs the build: ./scripts/build.sh)
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir, loadavg } from 'node:os'
import { join } from 'node:path'
import { BUILD, FIXTURES, PROGRAM, ROOT, makeHome, startDisplay } from '../../tests/e2e/harness.mjs'

const rounds = Number(process.argv[2] || 10)
const dist = join(ROOT, 'ui', 'dist')
const timer = join(BUILD, 'bench', 'startup', 'map_timer')
const bare = join(BUILD, 'bench', 'startup', 'bare_two_windows')

const folder = (main) => {
  const dir = mkdtempSync(join(tmpdir(), 'tolvany-startup-pages-'))
  copyFileSync(join(dist, 'splashscreen.html'), join(dir, 'splashscreen.html'))
  copyFileSync(join(dist, 'LIVE-1.png'), join(dir, 'LIVE-1.png'))
  for (const [name, text] of Object.entries(main)) writeFileSync(join(dir, name), text)
  return dir
}
const barePages = folder({
  'main.html': `<!doctype html><meta charset="utf-8"><title>Tolvany</title><body><div id="app"></div>
<script>setTimeout(() => webkit.messageHandlers.ready.postMessage(''), 500)</script>`,
})
const emptyPages = folder({
  'index.html': `<!doctype html><meta charset="utf-8"><title>Tolvany</title><body><div id="app"></div>
<script src="/call.js"></script>
<script>setTimeout(() => window.call('host:event.emit', { event: 'frontend-ready' }), 500)</script>`,
})
symlinkSync(join(FIXTURES, 'call.js'), join(emptyPages, 'call.js'))

const display = await startDisplay()
const homes = { bare: makeHome(), program: makeHome(), empty: makeHome() }
const runs = {
  bare: { argv: [bare, barePages], env: homes.bare.env },
  program: { argv: [PROGRAM], env: homes.program.env },
  empty: { argv: [PROGRAM], env: { ...homes.empty.env, TOLVANY_PAGE_DIR: emptyPages } },
}

function once(name) {
  const { argv, env } = runs[name]
  const out = execFileSync(timer, ['splashscreen,main', '20000', ...argv], {
    env: { ...process.env, ...env, DISPLAY: display.display, NO_AT_BRIDGE: '1' },
    timeout: 60000,
  }).toString()
  const ms = (role) => Number(new RegExp(`^${role}_ms=([\\d.]+)$`, 'm').exec(out)?.[1])
  return { splash: ms('splashscreen'), main: ms('main') }
}

const times = { bare: [], program: [], empty: [] }
const load = [loadavg()[0]]
try {
  for (const name of Object.keys(runs)) once(name)
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 ? ['program', 'empty', 'bare'] : ['bare', 'empty', 'program']
    for (const name of order) times[name].push(once(name))
  }
  load.push(loadavg()[0])
} finally {
  display.stop()
  for (const h of Object.values(homes)) h.remove()
  rmSync(barePages, { recursive: true, force: true })
  rmSync(emptyPages, { recursive: true, force: true })
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y)
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const row = (name, label) => {
  const main = times[name].map((t) => t.main)
  const splash = times[name].map((t) => t.splash)
  return {
    run: label,
    main_median_ms: Math.round(median(main)),
    main_min_ms: Math.round(Math.min(...main)),
    main_max_ms: Math.round(Math.max(...main)),
    splash_median_ms: Math.round(median(splash)),
    x_of_bare: +(median(main) / median(times.bare.map((t) => t.main))).toFixed(3),
  }
}
console.table([row('bare', 'bare WebKitGTK'), row('empty', 'program, empty page'), row('program', 'program')])
const ratio = median(times.program.map((t) => t.main)) / median(times.bare.map((t) => t.main))
console.log(`rounds ${rounds}; load average ${load.map((l) => l.toFixed(2)).join(' -> ')}`)
console.log(`main window mapped: program ${ratio.toFixed(3)}x of bare (target 1.1x): ${ratio <= 1.1 ? 'met' : 'not met'}`)
