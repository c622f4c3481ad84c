// A fake core behind the page's bridge: records every call and answers from a handler table.
import { setTransport, setPageSettingsForTest } from '@/host'

export type Handler = (args: Record<string, any>) => unknown | Promise<unknown>

export interface FakeHost {
  calls: { cmd: string; args: Record<string, any> }[]
  handlers: Record<string, Handler>
  /** payloads of "host:event.emit" calls for one event */
  emitted(event: string): unknown[]
  /** delivers an application event to the page's listeners */
  fire(event: string, payload?: unknown): void
  restore(): void
}

export function installFakeHost(handlers: Record<string, Handler> = {}): FakeHost {
  const host: FakeHost = {
    calls: [],
    handlers: {
      'host:event.listen': () => null,
      'host:event.unlisten': () => null,
      'host:event.emit': () => null,
      ...handlers,
    },
    emitted(event) {
      return host.calls.filter((c) => c.cmd === 'host:event.emit' && c.args.event === event).map((c) => c.args.payload)
    },
    fire(event, payload) {
      window.__tolvany?.event(event, payload ?? null, '', 0)
    },
    restore() {
      setTransport(null)
      setPageSettingsForTest(null)
    },
  }
  setTransport(async (m) => {
    const { cmd, callback: _c, error: _e, ...args } = m as Record<string, any>
    host.calls.push({ cmd, args })
    const h = host.handlers[cmd]
    if (!h) return { ok: false, v: `no handler for ${cmd}` }
    try {
      return { ok: true, v: (await h(args)) ?? null }
    } catch (e) {
      return { ok: false, v: typeof e === 'string' ? e : String(e) }
    }
  })
  return host
}
