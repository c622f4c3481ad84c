import { describe, expect, it } from 'vitest'
import { createEmitter } from './emitter'

describe('emitter', () => {
  it('calls handlers synchronously, in subscription order, with the one payload', () => {
    const bus = createEmitter()
    const seen: string[] = []
    const a = (p: unknown) => seen.push(`a:${p}`)
    const b = (p: unknown) => seen.push(`b:${p}`)
    bus.on('voiceListChanged', a)
    bus.on('voiceListChanged', b)
    bus.on('other', a)
    bus.emit('voiceListChanged', 1)
    expect(seen).toEqual(['a:1', 'b:1'])
    bus.off('voiceListChanged', a)
    bus.emit('voiceListChanged', 2)
    expect(seen).toEqual(['a:1', 'b:1', 'b:2'])
    bus.emit('nobody-listens', 3)
  })

  it('a handler that unsubscribes itself does not make the next one miss the event', () => {
    const bus = createEmitter()
    const seen: string[] = []
    const first = () => {
      seen.push('first')
      bus.off('e', first)
    }
    bus.on('e', first)
    bus.on('e', () => seen.push('second'))
    bus.emit('e')
    bus.emit('e')
    expect(seen).toEqual(['first', 'second', 'second'])
  })
})
