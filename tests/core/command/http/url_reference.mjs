// Reads a corpus of address spellings ([text] or [text, base] per entry, a JSON array) and writes,
// per entry, the href that Node's URL gives, or null where it refuses: the reference the relay's
// address reader is compared with.
import { readFileSync } from 'node:fs'

const corpus = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const out = corpus.map(([text, base]) => {
  try {
    return new URL(text, base).href
  } catch {
    return null
  }
})
process.stdout.write(JSON.stringify(out) + '\n')
