import { describe, expect, it } from 'vitest'
import { createCosyVoice, resultAddress, UPLOAD_CACHE_KEY } from './cosyVoice'
import { scriptedPorts, type Answer, type Scripted } from '../testing/scriptedPorts'

const BASE = 'http://gpu.lan:7860'
const CALL = '/gradio_api/call/generate_audio'
const UPLOAD = '/gradio_api/upload'
const REF = '/home/host/voice/参考.wav'
const sse = (...lines: string[]) => lines.join('\n') + '\n'
const done = (url: string) => sse('event: complete', `data: [{"url":"${url}"}]`)

function rig(opts: { call?: Answer[]; events?: Answer[]; upload?: Answer[]; seed?: (s: Scripted) => void } = {}) {
  const s = scriptedPorts()
  s.files.set(REF, new Uint8Array([1, 2, 3, 4]))
  opts.seed?.(s)
  s.route(UPLOAD, ...(opts.upload ?? [{ status: 200, data: ['/tmp/gradio/abc/参考.wav'] }]))
  s.route(CALL, ...(opts.call ?? [{ status: 200, data: { event_id: 'ev1' } }]))
  s.route(`${CALL}/`, ...(opts.events ?? [{ status: 200, data: done(`${BASE}/gradio_a/gradio_api/file=/tmp/out.m3u8`) }]))
  return { s, cosy: createCosyVoice(s.ports) }
}

const params = {
  tts_text: '欢迎来到直播间',
  mode_select: '3s极速复刻',
  prompt_text: '参考文本',
  instruct_text: '',
  seed: 0,
  speed: 1,
  audio_file_path: REF,
  outputfile: '/audio/p/2026-12-30/3.mp3',
  api_base_url: BASE,
}
const calls = (s: Scripted, part: string) => s.sent.filter((x) => x.url.includes(part) && !x.url.includes(`${part}/`))
const payloadOf = (s: Scripted, i = 0) => (calls(s, CALL)[i].options.body!.payload as { data: unknown[] }).data

describe('CosyVoice client', () => {
  it('uploads a local reference as multipart, calls with the ten values and saves the result playlist', async () => {
    const { s, cosy } = rig()
    expect(await cosy.generateAudioToCosyVice(params)).toBe(params.outputfile)
    const up = calls(s, UPLOAD)[0]
    expect(up.url).toMatch(/^http:\/\/gpu\.lan:7860\/gradio_api\/upload\?upload_id=[a-z0-9]{12}$/)
    expect(up.options.timeout).toBe(60)
    const type = up.options.headers!['Content-Type']
    const boundary = /^multipart\/form-data; boundary=(----\w+)$/.exec(type)![1]
    const body = up.options.body!.payload as Uint8Array
    expect(body).toBeInstanceOf(Uint8Array)
    const text = new TextDecoder().decode(body)
    expect(text).toBe(
      `--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="${encodeURIComponent('参考.wav')}"\r\n` +
        `Content-Type: audio/wav\r\n\r\n\u0001\u0002\u0003\u0004\r\n--${boundary}--\r\n`,
    )
    expect(payloadOf(s)).toEqual([
      '欢迎来到直播间',
      '3s极速复刻',
      '',
      '参考文本',
      { path: '/tmp/gradio/abc/参考.wav', size: 4, orig_name: '参考.wav', mime_type: 'audio/wav', meta: { _type: 'gradio.FileData' } },
      null,
      '',
      0,
      false,
      1,
    ])
    const events = s.sent.find((x) => x.url.includes(`${CALL}/ev1`))!
    expect(events.options).toMatchObject({ responseType: 2, timeout: 120, headers: { Accept: 'text/event-stream', 'Cache-Control': 'no-cache' } })
    expect(calls(s, CALL)[0].options.timeout).toBe(30)
    // The result on the configured server's own host keeps its plain http.
    expect(s.downloads).toEqual([{ m3u8Url: `${BASE}/gradio_api/file=/tmp/out.m3u8`, outputPath: params.outputfile }])
  })

  it('sends a reference only in the two cloning modes, and an address as it is', async () => {
    const cases: [string, string | undefined, unknown][] = [
      ['预训练音色', REF, null],
      ['自然语言控制', REF, null],
      ['3s极速复刻', undefined, null],
      [
        '跨语种复刻',
        'https://samples.test/v/ref.flac?x=1',
        { path: 'https://samples.test/v/ref.flac?x=1', url: 'https://samples.test/v/ref.flac?x=1', size: 0, orig_name: 'ref.flac?x=1', mime_type: 'audio/wav', meta: { _type: 'gradio.FileData' } },
      ],
    ]
    for (const [mode, ref, descriptor] of cases) {
      const { s, cosy } = rig()
      await cosy.generateAudioToCosyVice({ ...params, mode_select: mode, audio_file_path: ref })
      expect(payloadOf(s)[4], mode).toEqual(descriptor)
      expect(calls(s, UPLOAD), mode).toHaveLength(0)
    }
  })

  it('uploads a reference once while it is unchanged, and again once it was edited in place', async () => {
    const { s, cosy } = rig()
    await cosy.generateAudioToCosyVice(params)
    await cosy.generateAudioToCosyVice(params)
    expect(calls(s, UPLOAD)).toHaveLength(1)
    const saved = JSON.parse(s.storage.get(UPLOAD_CACHE_KEY)!)[`${BASE}|${REF}`]
    expect(saved).toMatchObject({ serverPath: '/tmp/gradio/abc/参考.wav', fileName: '参考.wav', size: 4, mimeType: 'audio/wav', savedAt: 1_700_000_000_000 })
    s.files.set(REF, new Uint8Array([9, 9, 9, 9])) // same size, other sound
    await cosy.generateAudioToCosyVice(params)
    s.files.set(REF, new Uint8Array([9, 9, 9, 9, 9]))
    await cosy.generateAudioToCosyVice(params)
    expect(calls(s, UPLOAD)).toHaveLength(3)
    // Another page load reads the cache back.
    const again = createCosyVoice(s.ports)
    await again.generateAudioToCosyVice(params)
    expect(calls(s, UPLOAD)).toHaveLength(3)
  })

  it('sends a cached upload the server lost once more; a second refusal rejects', async () => {
    let { s, cosy } = rig({ call: [{ status: 200, data: { event_id: 'a' } }, { status: 500, data: 'gone' }, { status: 200, data: { data: ['b'] } }] })
    await cosy.generateAudioToCosyVice(params)
    await cosy.generateAudioToCosyVice(params)
    expect(calls(s, UPLOAD)).toHaveLength(2)
    expect(calls(s, CALL)).toHaveLength(3)
    expect(s.sent.at(-1)!.url).toMatch(/generate_audio\/b$/)
    ;({ s, cosy } = rig({ call: [{ status: 200, data: { event_id: 'a' } }, { status: 500, data: '' }] }))
    await cosy.generateAudioToCosyVice(params)
    await expect(cosy.generateAudioToCosyVice(params)).rejects.toThrow('获取事件ID失败: 500')
    expect(calls(s, CALL)).toHaveLength(3)
    // Without a cached upload the refusal rejects at once.
    ;({ s, cosy } = rig({ call: [{ status: 502, data: '' }] }))
    await expect(cosy.generateAudioToCosyVice(params)).rejects.toThrow('获取事件ID失败: 502')
    expect(calls(s, UPLOAD)).toHaveLength(1)
    expect(s.logs.join()).toContain('获取事件ID失败: 502')
  })

  it('an error event with null data forgets the upload and rejects', async () => {
    const { s, cosy } = rig({ events: [{ status: 200, data: done(`${BASE}/x.m3u8`) }, { status: 200, data: sse('event: error', 'data: null') }] })
    await cosy.generateAudioToCosyVice(params)
    expect(JSON.parse(s.storage.get(UPLOAD_CACHE_KEY)!)).toHaveProperty([`${BASE}|${REF}`])
    await expect(cosy.generateAudioToCosyVice(params)).rejects.toThrow('CosyVoice SSE 错误: data 为 null')
    expect(JSON.parse(s.storage.get(UPLOAD_CACHE_KEY)!)).toEqual({})
  })

  it('takes the first data line that carries an element, skipping the others', async () => {
    const cases: [string, string | undefined][] = [
      [sse('data: ', 'data: null', 'data: {bad', 'data: [null]', 'data: []', 'data: [{"url":"http://10.0.0.5:7860/a.m3u8"}]', 'data: [{"url":"http://10.0.0.5/b.m3u8"}]'), 'http://10.0.0.5:7860/a.m3u8'],
      [sse('data: [DONE]', 'data: [{"url":"http://10.0.0.5/late.m3u8"}]'), undefined],
      [sse('data:[{"url":"http://10.0.0.5/nospace.m3u8"}]'), undefined],
      [sse('data: [{"path":"/tmp/x"}]', 'data: [{"url":"http://10.0.0.5/second.m3u8"}]'), undefined],
    ]
    for (const [text, url] of cases) {
      const { s, cosy } = rig({ events: [{ status: 200, data: text }] })
      expect(await cosy.generateAudioToCosyVice({ ...params, outputfile: undefined }), text).toBe(url)
      expect(s.downloads).toEqual([])
    }
  })

  it('fails when asked for a file but no sound came, or the download failed', async () => {
    const cases: { name: string; events?: Answer[]; download?: (u: string, o: string, f: Map<string, Uint8Array>) => string; error: string }[] = [
      { name: 'no address', events: [{ status: 200, data: sse('data: [{"path":"/tmp/x"}]') }], error: 'CosyVoice 未返回音频地址' },
      { name: 'events 500', events: [{ status: 500, data: '' }], error: '获取结果失败: 500' },
      {
        name: 'download refused',
        download: () => {
          throw '未找到音频片段'
        },
        error: '下载m3u8文件失败: 未找到音频片段',
      },
      { name: 'empty file', download: (_u, o, f) => (f.set(o, new Uint8Array()), o), error: 'CosyVoice 生成的音频为空' },
    ]
    for (const c of cases) {
      const s = scriptedPorts({ download: c.download })
      s.route(CALL, { status: 200, data: { event_id: 'e' } })
      s.route(`${CALL}/`, ...(c.events ?? [{ status: 200, data: done('http://10.0.0.5/a.m3u8') }]))
      const cosy = createCosyVoice(s.ports)
      await expect(cosy.generateAudioToCosyVice({ ...params, audio_file_path: undefined }), c.name).rejects.toThrow(c.error)
      expect(s.logs.join(), c.name).toContain(c.error)
    }
  })

  it('uses the configured server when the call names none (blank counts as none)', async () => {
    for (const api_base_url of [undefined, '', '   ']) {
      const { s, cosy } = rig()
      await cosy.generateAudioToCosyVice({ ...params, audio_file_path: undefined, api_base_url })
      expect(s.sent[0].url).toBe('http://cosy.test:7860/gradio_api/call/generate_audio')
    }
  })

  it('an unreadable cache starts empty', () => {
    for (const stored of ['{not json', '[1,2]', '"text"', 'null']) {
      const s = scriptedPorts()
      s.storage.set(UPLOAD_CACHE_KEY, stored)
      expect(() => createCosyVoice(s.ports)).not.toThrow()
    }
  })
})

describe('result address', () => {
  it('goes to https only for named hosts other than the configured server', () => {
    const cases: [string, string, string][] = [
      ['http://gpu.lan:7860/gradio_a/gradio_api/file=/o.m3u8', BASE, 'http://gpu.lan:7860/gradio_api/file=/o.m3u8'],
      ['http://cdn.example.com/o.m3u8', BASE, 'https://cdn.example.com/o.m3u8'],
      ['http://cdn.example.com:8080/gradio_a/o.m3u8', BASE, 'https://cdn.example.com:8080/o.m3u8'],
      ['http://192.168.1.20:7860/o.m3u8', BASE, 'http://192.168.1.20:7860/o.m3u8'],
      ['http://localhost:7860/o.m3u8', 'http://localhost:7860', 'http://localhost:7860/o.m3u8'],
      ['http://GPU.LAN/o.m3u8', 'http://gpu.lan:7860/', 'http://GPU.LAN/o.m3u8'],
      ['https://cdn.example.com/o.m3u8', BASE, 'https://cdn.example.com/o.m3u8'],
      ['http://host.x1/o.m3u8', BASE, 'http://host.x1/o.m3u8'],
    ]
    for (const [url, base, want] of cases) expect(resultAddress(url, base), url).toBe(want)
  })
})
