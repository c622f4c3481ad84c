import { describe, expect, it } from 'vitest'
import { createFishSpeech } from './fishSpeech'
import { scriptedPorts, type Answer } from '../testing/scriptedPorts'

const CALL = '/gradio_api/call/partial'
const sse = (...data: string[]) => ['event: generating', ...data.map((d) => `data: ${d}`), ''].join('\n')
const RESULT = 'http://fish.test:7860/gradio_api/file=/tmp/out.wav'
const WAV = new Uint8Array([0x52, 0x49, 0x46, 0x46, 1, 2, 3])

function rig(call: Answer[] = [{ status: 200, data: { event_id: 'e1' } }], events: Answer[] = [{ status: 200, data: sse(JSON.stringify([{ url: RESULT }])) }], audio: Answer[] = [{ status: 200, data: WAV }]) {
  const s = scriptedPorts()
  s.route(CALL, ...call)
  s.route(`${CALL}/`, ...events)
  s.route('/gradio_api/file=', ...audio)
  return { s, fish: createFishSpeech(s.ports) }
}

const params = { tts_text: '你好', prompt_text: '提示', outputfile: '/out/0.mp3', seed: 0 }

describe('Fish-Speech client', () => {
  it('posts the eleven values, reads the event stream and writes the audio, with limits in seconds', async () => {
    const { s, fish } = rig()
    await fish.generateAudioFromFishSpeech({ ...params, audio_file_path: 'https://samples.test/voice/a.MP3' })
    expect(s.sent.map((x) => [x.url, x.options.method, x.options.responseType, x.options.timeout])).toEqual([
      ['http://fish.test:7860/gradio_api/call/partial', 'POST', undefined, 120],
      ['http://fish.test:7860/gradio_api/call/partial/e1', 'GET', 2, 30],
      [RESULT, 'GET', 3, 30],
    ])
    const body = s.sent[0].options.body!
    expect(body.payload).toEqual({
      data: [
        '你好',
        '',
        {
          path: 'https://samples.test/voice/a.MP3',
          url: 'https://samples.test/voice/a.MP3',
          size: 0,
          orig_name: 'a.MP3',
          mime_type: 'audio/mpeg',
          is_stream: false,
          meta: { _type: 'gradio.FileData' },
        },
        '提示',
        0,
        0,
        0.7,
        1.2,
        0.7,
        0,
        'on',
      ],
    })
    expect(Object.keys((body.payload as any).data[2])).toEqual(['path', 'url', 'size', 'orig_name', 'mime_type', 'is_stream', 'meta'])
    expect(s.sent[0].options.headers).toEqual({ 'Content-Type': 'application/json', Accept: 'application/json' })
    expect(s.files.get('/out/0.mp3')).toEqual(WAV)
  })

  it('never sends a local reference, and sends empty texts for absent ones', async () => {
    for (const ref of ['/home/a/ref.wav', 'C:\\ref.wav', './ref.wav', 'file:///ref.wav', 'ref.wav', undefined]) {
      const { s, fish } = rig()
      await fish.generateAudioFromFishSpeech({ tts_text: 't', outputfile: '/o.mp3', audio_file_path: ref })
      const data = (s.sent[0].options.body!.payload as any).data
      expect(data[2], String(ref)).toBeNull()
      expect(data[3]).toBe('')
    }
  })

  it('retries a refused request after 2 s and 4 s; the third refusal rejects with the last error', async () => {
    const refused = (n: number): Answer => ({ refuse: `error sending request for url (x): refused ${n}` })
    let { s, fish } = rig([refused(1), refused(2), { status: 200, data: { event_id: 'e1' } }])
    await fish.generateAudioFromFishSpeech(params)
    expect(s.sleeps).toEqual([2000, 4000])
    expect(s.files.has('/out/0.mp3')).toBe(true)
    ;({ s, fish } = rig([refused(1), refused(2), refused(3)]))
    await expect(fish.generateAudioFromFishSpeech(params)).rejects.toThrow(
      '发送 FishSpeech API 请求 失败，已重试 3 次: error sending request for url (x): refused 3',
    )
    expect(s.sent).toHaveLength(3)
    expect(s.logs.join('\n')).toContain('refused 3')
  })

  it('rejects at once on a failing status and on answers without what it needs', async () => {
    const cases: { name: string; r: ReturnType<typeof rig>; error: string; requests: number }[] = [
      { name: 'call 500', r: rig([{ status: 500, data: 'boom' }]), error: 'API request failed: 500', requests: 1 },
      { name: 'no event id', r: rig([{ status: 200, data: {} }]), error: '未获取到 event_id', requests: 1 },
      { name: 'events without data lines', r: rig(undefined, [{ status: 200, data: 'event: complete\n' }]), error: '获取 SSE 数据 失败，已重试 3 次: 未找到有效的 data 行', requests: 4 },
      { name: 'events 404', r: rig(undefined, [{ status: 404, data: '' }]), error: 'SSE request failed: 404', requests: 4 },
      { name: 'no url', r: rig(undefined, [{ status: 200, data: sse('[{"path":"/tmp/x"}]') }]), error: '未获取到音频URL', requests: 2 },
      { name: 'audio 404', r: rig(undefined, undefined, [{ status: 404, data: new Uint8Array() }]), error: 'Failed to fetch generated audio: 404', requests: 3 },
      { name: 'empty audio', r: rig(undefined, undefined, [{ status: 200, data: new Uint8Array() }]), error: '生成的音频为空', requests: 3 },
    ]
    for (const c of cases) {
      await expect(c.r.fish.generateAudioFromFishSpeech(params), c.name).rejects.toThrow(c.error)
      expect(c.r.s.sent, c.name).toHaveLength(c.requests)
      expect(c.r.s.files.size, c.name).toBe(0)
      expect(c.r.s.logs.join('\n'), c.name).toContain(c.error)
    }
  })

  it('takes the event id from data[0] and the result from the last data line', async () => {
    const { s, fish } = rig(
      [{ status: 200, data: { data: ['e7'] } }],
      [{ status: 200, data: sse('[{"url":"http://fish.test:7860/gradio_api/file=/old.wav"}]', `[{"url":"${RESULT}"}]  `) }],
    )
    await fish.generateAudioFromFishSpeech(params)
    expect(s.sent[1].url).toMatch(/\/partial\/e7$/)
    expect(s.sent[2].url).toBe(RESULT)
  })
})
