// The page's in-page event bus: synchronous handlers, called in subscription order.
type Handler = (payload?: any) => void

export interface Emitter {
  on(event: string, handler: Handler): void
  off(event: string, handler: Handler): void
  emit(event: string, payload?: unknown): void
}

export function createEmitter(): Emitter {
  const handlers = new Map<string, Handler[]>()
  return {
    on(event, handler) {
      const list = handlers.get(event)
      if (list) list.push(handler)
      else handlers.set(event, [handler])
    },
    off(event, handler) {
      const list = handlers.get(event)
      if (!list) return
      const i = list.indexOf(handler)
      if (i >= 0) list.splice(i, 1)
      if (list.length === 0) handlers.delete(event)
    },
    emit(event, payload) {
      // a copy, so that a handler that unsubscribes does not skip the next one
      for (const h of [...(handlers.get(event) ?? [])]) h(payload)
    },
  }
}

/** The one bus of the page. Events: "live-streaming-status", "proxy-status-updated", "voiceListChanged". */
export const emitter: Emitter = createEmitter()
