import { afterEach, describe, expect, it } from 'vitest'
import { encodeCall, http } from '@/host'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'

let host: FakeHost
afterEach(() => host?.restore())

const head = { url: 'http://peer.test/a.wav', status: 200, ok: true, headers: { 'content-type': 'audio/wav' }, rawHeaders: { 'content-type': ['audio/wav'] } }

describe('HTTP page service', () => {
  it('sends a byte body as the call octets and other bodies as JSON', async () => {
    host = installFakeHost({ 'host:http.fetch': () => ({ ...head, data: {} }) })
    const bytes = new Uint8Array([0, 255, 13, 10])
    const cases: [http.Body, unknown][] = [
      [http.Body.bytes(bytes), bytes],
      [http.Body.bytes([1, 2, 3]), new Uint8Array([1, 2, 3])],
      [http.Body.bytes(new Uint8Array([7, 8]).buffer), new Uint8Array([7, 8])],
      [http.Body.json({ a: [1] }), { type: 'Json', payload: { a: [1] } }],
      [http.Body.text('x'), { type: 'Text', payload: 'x' }],
    ]
    for (const [body, sent] of cases) {
      await http.fetch('http://peer.test/up', { method: 'post', body })
      const args = host.calls.at(-1)!.args
      expect(args.body).toEqual(sent)
      expect(args.method).toBe('POST')
    }
    // On the wire the byte body is an octet part, not a JSON list of numbers.
    const { headers, body } = encodeCall({ cmd: 'host:http.fetch', url: 'x', body: new Uint8Array(2_000_000) })
    expect(headers['X-Tolvany-Octets']).toBe('body:2000000')
    expect(body.length).toBeLessThan(2_000_100)
  })

  it('reads a binary reply: head, then the body as a Uint8Array, whichever form the core used', async () => {
    const body = Uint8Array.from({ length: 300 }, (_, i) => i & 0xff)
    const frame = http.encodeBinaryReply(head, body)
    for (const reply of [frame, Array.from(frame)]) {
      host = installFakeHost({ 'host:http.fetch': () => reply })
      const r = await http.fetch('http://peer.test/a.wav', { responseType: http.ResponseType.Binary, timeout: 30 })
      expect(host.calls[0].args).toMatchObject({ responseType: 'binary', timeout: 30 })
      expect(r.data).toBeInstanceOf(Uint8Array)
      expect(Array.from(r.data)).toEqual(Array.from(body))
      expect(r).toMatchObject({ status: 200, ok: true, url: head.url, headers: head.headers, rawHeaders: head.rawHeaders })
      host.restore()
    }
  })

  it('refuses a binary reply whose head runs past its end', () => {
    const frame = http.encodeBinaryReply(head, new Uint8Array(0))
    const cases = [frame.subarray(0, 3), frame.subarray(0, frame.length - 1), new Uint8Array([255, 255, 255, 255, 1])]
    for (const c of cases) expect(() => http.decodeBinaryReply(c)).toThrow()
  })

  it('leaves JSON and text replies as the core sent them', async () => {
    for (const data of [{ a: 1 }, 'plain text', [1, 2]]) {
      host = installFakeHost({ 'host:http.fetch': () => ({ ...head, data }) })
      const r = await http.fetch('http://peer.test/j')
      expect(r.data).toEqual(data)
      host.restore()
    }
  })
})
