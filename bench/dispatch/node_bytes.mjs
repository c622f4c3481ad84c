// The same two directions in Node: JSON.stringify(Array.from(buf)) and Uint8Array.from(JSON.parse(text)).
const [direction = 'encode', mbArg = '5'] = process.argv.slice(2)
const n = Math.floor(Number(mbArg) * 1024 * 1024)
const buf = new Uint8Array(n)
let x = 42
for (let i = 0; i < n; i++) {
  x = (x * 1103515245 + 12345) >>> 0
  buf[i] = x >>> 24
}
const text = JSON.stringify(Array.from(buf))
let best = Infinity
let extra = 0
for (let r = 0; r < 10; r++) {
  globalThis.gc?.()
  const base = process.memoryUsage().rss
  let peak = base
  const t0 = performance.now()
  if (direction === 'encode') {
    const out = JSON.stringify(Array.from(buf))
    if (out.length !== text.length) process.exit(1)
  } else {
    const back = Uint8Array.from(JSON.parse(text))
    if (back.length !== n) process.exit(1)
  }
  const t1 = performance.now()
  peak = Math.max(peak, process.memoryUsage().rss)
  best = Math.min(best, t1 - t0)
  extra = Math.max(extra, peak - base)
}
console.log(JSON.stringify({ impl: 'node', direction, bytes: n, json_bytes: text.length, ms: +best.toFixed(2), rss_growth_bytes: extra }))
