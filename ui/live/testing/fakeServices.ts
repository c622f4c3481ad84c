// In-memory stand-ins for the ports of the AI service client: a scripted relay that records every
// request, a small file store and a clock.
import { SiliconFlowLlmApi, type HttpResponse, type LlmPorts } from '../SiliconFlowLlmApi'

export type RelayAnswer = HttpResponse | { reject: unknown } | ((req: any) => HttpResponse | Promise<HttpResponse>)

export function chatReply(content: string, usage?: Record<string, number>): HttpResponse {
  const reply: Record<string, unknown> = { choices: [{ message: { role: 'assistant', content } }] }
  if (usage) reply.usage = usage
  return { status: 200, headers: {}, data: JSON.stringify(reply), is_base64: false }
}

export function jsonReply(status: number, value: unknown): HttpResponse {
  return { status, headers: {}, data: typeof value === 'string' ? value : JSON.stringify(value), is_base64: false }
}

export class FakeRelay {
  requests: any[] = []
  private script: RelayAnswer[] = []
  /** Answer used once the script is used up. */
  fallback: RelayAnswer = chatReply('ok')

  queue(...answers: RelayAnswer[]): this {
    this.script.push(...answers)
    return this
  }

  invoke = async <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
    if (cmd !== 'http_request') throw `unexpected command ${cmd}`
    const req = args.req as any
    this.requests.push(structuredClone(req))
    const a = this.script.length ? this.script.shift()! : this.fallback
    if (typeof a === 'function') return (await a(req)) as T
    if ('reject' in a) throw a.reject
    return a as T
  }

  /** The chat messages of request `i`. */
  messages(i: number): { role: string; content: string }[] {
    return JSON.parse(this.requests[i].body).messages
  }
}

export class FakeFiles {
  files = new Map<string, string | Uint8Array>()
  dirs = new Set<string>(['/', '/res'])
  /** Milliseconds each read and write takes (a macrotask), so that calls really overlap. */
  latency = 0

  private wait(): Promise<void> {
    return this.latency ? new Promise((r) => setTimeout(r, this.latency)) : Promise.resolve()
  }

  readTextFile = async (p: string): Promise<string> => {
    await this.wait()
    const f = this.files.get(p)
    if (f === undefined) throw `No such file or directory (os error 2)`
    return typeof f === 'string' ? f : new TextDecoder().decode(f)
  }
  writeTextFile = async (p: string, c: string): Promise<void> => {
    await this.wait()
    this.files.set(p, c)
  }
  writeFile = async (p: string, c: Uint8Array): Promise<void> => {
    await this.wait()
    const parent = p.substring(0, p.lastIndexOf('/')) || '/'
    if (!this.dirs.has(parent)) throw `No such file or directory (os error 2)`
    this.files.set(p, new Uint8Array(c))
  }
  mkdir = async (p: string, o: { recursive?: boolean }): Promise<void> => {
    const parts = p.split('/').filter(Boolean)
    for (let i = 1; i <= parts.length; i++) this.dirs.add('/' + parts.slice(0, i).join('/'))
  }
  exists = async (p: string): Promise<boolean> => this.files.has(p) || this.dirs.has(p)
}

export interface Rig {
  relay: FakeRelay
  files: FakeFiles
  clock: { now: number }
}

/** Points the client at fresh fakes and resets its counters. */
export function installRig(settings: Record<string, any> = {}): Rig {
  const relay = new FakeRelay()
  const files = new FakeFiles()
  const clock = { now: 1_700_000_000_000 }
  let seed = 0.123456789
  const ports: Partial<LlmPorts> = {
    invoke: relay.invoke,
    settings: async () => settings,
    readTextFile: files.readTextFile,
    writeTextFile: files.writeTextFile,
    writeFile: files.writeFile,
    mkdir: files.mkdir,
    exists: files.exists,
    resourceDir: async () => '/res',
    join: async (...parts: string[]) => parts.join('/'),
    sep: async () => '/',
    now: () => clock.now,
    random: () => {
      seed = (seed * 9301 + 0.49297) % 1
      return seed
    },
  }
  SiliconFlowLlmApi.usePorts(ports)
  return { relay, files, clock }
}
