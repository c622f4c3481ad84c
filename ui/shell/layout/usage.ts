// The usage counters in "tokens.json" of the program's resource folder.
import { fs, path } from '@/host'

export interface UsageFiles {
  resourceDir(): Promise<string>
  join(...parts: string[]): Promise<string>
  readTextFile(p: string): Promise<string>
}

const hostFiles: UsageFiles = {
  resourceDir: () => path.resourceDir(),
  join: (...parts) => path.join(...parts),
  readTextFile: (p) => fs.readTextFile(p),
}

let files: UsageFiles = hostFiles
/** Replaces the file access (tests); null restores the host's. */
export function setUsageFilesForTest(f: UsageFiles | null): void {
  files = f ?? hostFiles
}

/** `totalTokens` and `ttsTokens` as decimal texts; fails when the file or a field is missing. */
export async function readUsageCounters(): Promise<{ llm: string; tts: string }> {
  let dir = await files.resourceDir()
  if (dir.startsWith('\\\\?\\')) dir = dir.slice(4)
  const text = await files.readTextFile(await files.join(dir, 'tokens.json'))
  const j = JSON.parse(text)
  const num = (v: unknown, name: string) => {
    if (typeof v !== 'number' || !Number.isFinite(v)) throw new Error(`tokens.json: no ${name}`)
    return String(v)
  }
  return { llm: num(j?.totalTokens, 'totalTokens'), tts: num(j?.ttsTokens, 'ttsTokens') }
}
