// The core's file and folder commands behind the page's bridge, for tests of the audio store:
// each call runs the real dispatcher through the `tolvany-call` test tool (one process per call,
// so calls overlap as they do in the program). The window host's path services answer as the
// program's do on this platform. Hooks let a test make a command fail or wait.
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'

const BUILD = process.env.TOLVANY_BUILD_DIR || resolve(__dirname, '..', '..', '..', 'build')
export const TOLVANY_CALL = join(BUILD, 'tests', 'tools', 'tolvany-call')
export const haveCore = existsSync(TOLVANY_CALL)

export function callCore(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return new Promise((res, rej) => {
    const child = execFile(TOLVANY_CALL, [cmd, '-'], { maxBuffer: 64 << 20 }, (err, stdout) => {
      let reply: { ok: boolean; value?: unknown; error?: string }
      try {
        // The reply is the last line; a command may print progress lines before it.
        reply = JSON.parse(stdout.trimEnd().split('\n').at(-1) ?? '')
      } catch {
        rej(`tolvany-call ${cmd} gave no reply: ${err?.message ?? stdout}`)
        return
      }
      if (reply.ok) res(reply.value)
      else rej(reply.error)
    })
    // Byte lists reach the tool as the JSON arrays it reads.
    child.stdin!.end(JSON.stringify(args, (_k, v) => (v instanceof Uint8Array ? Array.from(v) : v)))
  })
}

export const FILE_COMMANDS = [
  'read_file',
  'write_file',
  'write_file_bytes',
  'file_exists',
  'list_audio_files',
  'read_audio_file',
  'list_directories',
  'ensure_directory_exists',
  'delete_directory',
] as const

export type Hook = (args: Record<string, any>) => void | Promise<void>

export interface CoreFiles {
  host: FakeHost
  /** runs before a command; throwing a string makes the command fail with it */
  before: Partial<Record<(typeof FILE_COMMANDS)[number], Hook>>
  /** the commands called so far, in order */
  calls(cmd?: string): Record<string, any>[]
  restore(): void
}

export function installCoreFiles(resourceDir: string): CoreFiles {
  const before: CoreFiles['before'] = {}
  const handlers: Record<string, (a: Record<string, any>) => unknown> = {
    'host:path.sep': () => '/',
    'host:path.resource_dir': () => resourceDir,
    'host:path.join': (a) => (a.parts as string[]).filter(Boolean).join('/').replace(/\/{2,}/g, '/'),
  }
  for (const cmd of FILE_COMMANDS) {
    handlers[cmd] = async (a) => {
      await before[cmd]?.(a)
      return callCore(cmd, a)
    }
  }
  const host = installFakeHost(handlers)
  return {
    host,
    before,
    calls: (cmd) => host.calls.filter((c) => !cmd || c.cmd === cmd).map((c) => c.args),
    restore: () => host.restore(),
  }
}
