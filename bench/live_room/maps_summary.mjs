// Where the web process's memory grew in a long live, from a LONG_LIVE_MAPS record: the growth of
// each kind of mapping between a minute (default 5) and the end, largest first, and the resident
// anonymous memory every minute.
//   node bench/live_room/maps_summary.mjs maps.json [from-minute=5]
import { readFileSync } from 'node:fs'

const log = JSON.parse(readFileSync(process.argv[2], 'utf8')).filter((e) => e.web.length)
const from = Number(process.argv[3] ?? 5) * 60000
const near = (ms) => log.reduce((b, e) => (Math.abs(e.ms - ms) < Math.abs(b.ms - ms) ? e : b))
const a = near(from).web[0]
const z = log.at(-1).web[0]
const mb = (kb) => (kb / 1024).toFixed(1)
console.log(`minute ${(near(from).ms / 60000).toFixed(1)} -> ${(log.at(-1).ms / 60000).toFixed(1)}: rss ${mb(z.rss - a.rss)} MB (anonymous ${mb(z.anon - a.anon)}, file ${mb(z.file - a.file)}, shared ${mb(z.shmem - a.shmem)}); threads ${a.threads} -> ${z.threads}`)
const kinds = new Set([...Object.keys(a.kinds), ...Object.keys(z.kinds)])
const grown = [...kinds].map((k) => [k, (z.kinds[k] ?? 0) - (a.kinds[k] ?? 0)]).filter(([, d]) => Math.abs(d) >= 512)
for (const [k, d] of grown.sort((x, y) => y[1] - x[1])) console.log(`  ${k}: ${mb(d)} MB`)
console.log(`anonymous MB each minute: ${log.filter((e, i) => i % 2 === 1).map((e) => mb(e.web[0].anon)).join(' ')}`)
