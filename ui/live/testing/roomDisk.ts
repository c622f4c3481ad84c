// An in-memory disk behind the fake core for the live-room page's tests: the file and folder
// commands, the window host's file and path services on a "/" platform, and `open_directory`.
import { installFakeHost, type FakeHost, type Handler } from '@/base/testing/bridge'

export interface RoomDisk {
  host: FakeHost
  files: Map<string, string | Uint8Array>
  /** a command that fails with the given text */
  failing: Map<string, string>
  put(path: string, content: string | Uint8Array): void
  json(path: string): any
  restore(): void
}

const NO_FILE = 'No such file or directory (os error 2)'

export function installRoomDisk(extra: Record<string, Handler> = {}): RoomDisk {
  const files = new Map<string, string | Uint8Array>()
  const failing = new Map<string, string>()
  const under = (dir: string) => (dir.endsWith('/') ? dir : dir + '/')
  const children = (dir: string) => [...files.keys()].filter((p) => p.startsWith(under(dir))).map((p) => p.slice(under(dir).length))
  // "a//b" names "a/b", as it does on the platform
  const norm = (p: unknown) => (typeof p === 'string' ? p.replace(/\/{2,}/g, '/') : p)
  const guard = (cmd: string, h: Handler): Handler => async (a) => {
    const why = failing.get(cmd)
    if (why !== undefined) throw why
    return h('path' in a ? { ...a, path: norm(a.path) } : a)
  }
  const raw: Record<string, Handler> = {
    'host:path.sep': () => '/',
    'host:path.resource_dir': () => '/res',
    'host:path.join': (a) => (a.parts as string[]).filter(Boolean).join('/').replace(/\/{2,}/g, '/'),
    read_file: (a) => {
      const f = files.get(a.path)
      if (f === undefined) throw NO_FILE
      return typeof f === 'string' ? f : new TextDecoder().decode(f)
    },
    write_file: (a) => void files.set(a.path, a.content),
    file_exists: (a) => files.has(a.path) || children(a.path).length > 0,
    list_directories: (a) => [...new Set(children(a.path).filter((c) => c.includes('/')).map((c) => c.split('/')[0]))],
    list_audio_files: (a) => {
      const c = children(a.path)
      if (!c.length) throw NO_FILE
      return c.filter((n) => !n.includes('/') && n.endsWith('.mp3'))
    },
    'host:fs.read_file': (a) => {
      const f = files.get(a.path)
      if (f === undefined) throw NO_FILE
      return typeof f === 'string' ? new TextEncoder().encode(f) : f
    },
    'host:fs.remove': (a) => {
      if (!files.delete(a.path)) throw NO_FILE
    },
    open_directory: () => null,
    ...extra,
  }
  const handlers: Record<string, Handler> = {}
  for (const [k, h] of Object.entries(raw)) handlers[k] = guard(k, h)
  const host = installFakeHost(handlers)
  return {
    host,
    files,
    failing,
    put: (p, c) => void files.set(p, c),
    json: (p) => JSON.parse(files.get(p) as string),
    restore: () => host.restore(),
  }
}
