import { describe, expect, it, vi } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { md5 } from 'js-md5'
import { createFrameSigner, signatureInput, stubDigest, type SignerFrame } from './signature'
import { browserTimers } from './SocketCli'

const read = (f: string) => fs.readFileSync(path.resolve(__dirname, '../../public', f), 'utf8')

/** The signing frame's scripts run in a world of their own: a window with only a parent to post to. */
function frameWorld(): { frame: Promise<SignerFrame>; world: any; inFrame: ((e: any) => void)[] } {
  const inFrame: ((e: any) => void)[] = []
  const toPage: ((m: any) => void)[] = []
  const queued: any[] = []
  const parent = {
    postMessage: (m: any) => {
      const copy = structuredClone(m)
      if (toPage.length) toPage.forEach((fn) => fn(copy))
      else queued.push(copy)
    },
  }
  const world: any = { parent, addEventListener: (_: string, fn: (e: any) => void) => inFrame.push(fn) }
  const run = (code: string) => new Function('window', 'document', code)(world, doc)
  const doc = { createElement: () => ({ textContent: '' }), head: { appendChild: (el: any) => run(el.textContent) } }
  run(read('webmssdk.js'))
  run(read('signer.js'))
  const frame: SignerFrame = {
    post: (m) => inFrame.forEach((fn) => fn({ source: parent, data: structuredClone(m) })),
    onMessage: (fn) => {
      toPage.push(fn)
      queued.splice(0).forEach(fn)
    },
  }
  // the frame said "ready" while loading
  return { frame: Promise.resolve(frame), world, inFrame }
}

describe('the signature input and its digest', () => {
  it('is the fixed text with the room and visitor ids', () => {
    expect(signatureInput('7312', '7400')).toBe(
      'live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.14-beta.0,room_id=7312,sub_room_id=,' +
        'sub_channel_id=,did_rule=3,user_unique_id=7400,device_platform=web,device_type=,ac=,identity=audience',
    )
  })

  it('MD5 is taken over the low byte of each character', () => {
    const input = signatureInput('7312', '7400')
    expect(stubDigest(input)).toBe(md5(input))
    expect(stubDigest(input)).toMatch(/^[0-9a-f]{32}$/)
    // U+0141 has low byte 0x41 ("A"): one byte, not its UTF-8 form
    expect(stubDigest('\u0141')).toBe(md5('A'))
    expect(stubDigest('\u0141')).not.toBe(md5('\u0141'))
  })
})

describe('the signing frame', () => {
  const ports = (frame: Promise<SignerFrame>, code = '') => ({
    openFrame: () => frame,
    replacementCode: async () => code,
    timers: browserTimers,
  })

  it('answers frontierSign({"X-MS-STUB": digest})["X-Bogus"] of the stand-in', async () => {
    const { frame, world } = frameWorld()
    const sign = createFrameSigner(ports(frame))
    const stub = stubDigest(signatureInput('7312', '7400'))
    const want = world.byted_acrawler.frontierSign({ 'X-MS-STUB': stub })['X-Bogus']
    expect(want).toMatch(/^[A-Za-z0-9_-]{28}$/)
    expect(await sign(stub)).toBe(want)
    expect(await sign('fedcba9876543210fedcba9876543210')).not.toBe(want)
  })

  it('runs a replacement script inside the frame, in place of the stand-in', async () => {
    const { frame } = frameWorld()
    const code = "window.byted_acrawler = { frontierSign: function (p) { return { 'X-Bogus': 'real-' + p['X-MS-STUB'] } } }"
    const sign = createFrameSigner(ports(frame, code))
    expect(await sign('ab')).toBe('real-ab')
  })

  it('a signer without frontierSign fails with a text', async () => {
    const { frame, world } = frameWorld()
    delete world.byted_acrawler
    const sign = createFrameSigner(ports(frame))
    await expect(sign('ab')).rejects.toBe('frontierSign is not available')
  })

  it('a frame that never answers fails after the time limit', async () => {
    vi.useFakeTimers()
    try {
      const silent: SignerFrame = { post: () => {}, onMessage: () => {} }
      const sign = createFrameSigner({ ...ports(Promise.resolve(silent)), timeoutMs: 5000 })
      const p = sign('ab')
      const check = expect(p).rejects.toBe('signing frame did not answer')
      await vi.advanceTimersByTimeAsync(5000)
      await check
    } finally {
      vi.useRealTimers()
    }
  })

  it('the frame ignores messages that do not come from its parent', () => {
    const { world, inFrame } = frameWorld()
    const posted: any[] = []
    world.parent.postMessage = (m: any) => posted.push(m)
    inFrame.forEach((fn) => fn({ source: {}, data: { tolvanySigner: 'sign', id: 1, stub: 'ab' } }))
    expect(posted).toEqual([])
    inFrame.forEach((fn) => fn({ source: world.parent, data: { tolvanySigner: 'sign', id: 2, stub: 'ab' } }))
    expect(posted.map((m) => [m.tolvanySigner, m.id])).toEqual([['signed', 2]])
  })
})
