// The usage counters in "tokens.json" of the program's resource folder.
import { fs, path } from '@/host'

/** The file access the reader needs. */
export interface UsageFiles {
  resourceDir(): Promise<string>
  join(...parts: string[]): Promise<string>
  readTextFile(p: string): Promise<string>
}

export const hostUsageFiles: UsageFiles = {
  resourceDir: () => path.resourceDir(),
  join: (...parts) => path.join(...parts),
  readTextFile: (p) => fs.readTextFile(p),
}

export interface UsageCounters {
  llm: string
  tts: string
}

/** `totalTokens` and `ttsTokens` as decimal texts; the reader fails when the file or a field is missing. */
export type UsageReader = () => Promise<UsageCounters>

export function createUsageReader(files: UsageFiles = hostUsageFiles): UsageReader {
  return async () => {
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
}
