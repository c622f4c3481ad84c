// The speech clients against the loopback speech-server peers, through the real core: the window
// host's HTTP page service, the file commands and the segmented download (tolvany-call).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { readFileSync, writeFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import { createFishSpeech } from './fishSpeech'
import { createCosyVoice, UPLOAD_CACHE_KEY } from './cosyVoice'
import { GPTSoVITSClient } from './gptSoVITS'
import { coreSpeechPorts, startSpeechPeer, type CoreSpeech, type SpeechPeer } from '../testing/corePeers'
import { haveCore } from '@/live/testing/coreFiles'

let gradio: SpeechPeer
let sovits: SpeechPeer
let core: CoreSpeech

beforeAll(async () => {
  if (!haveCore) throw new Error('build the program first: the speech clients are tested against the core (tolvany-call)')
  ;[gradio, sovits] = await Promise.all([startSpeechPeer('gradio_server.js'), startSpeechPeer('gpt_sovits_server.js')])
})
afterAll(() => {
  gradio?.stop()
  sovits?.stop()
})
afterEach(() => core?.restore())

const isWav = (b: Buffer) => b.subarray(0, 4).toString('latin1') === 'RIFF' && b.subarray(8, 12).toString('latin1') === 'WAVE'
const since = async (peer: SpeechPeer, n: number) => (await peer.requests()).slice(n)

describe('Fish-Speech client against a Gradio peer', () => {
  beforeEach(() => {
    core = coreSpeechPorts({ fish_speech_base_url: gradio.base })
  })

  it('writes the WAV the server made, after the call and its event stream', async () => {
    const n = (await gradio.requests()).length
    const out = join(core.dir, 'day', '0.mp3')
    await createFishSpeech(core.ports).generateAudioFromFishSpeech({ tts_text: '欢迎', prompt_text: '提示', audio_file_path: 'https://samples.test/s1.wav', outputfile: out })
    const wav = readFileSync(out)
    expect(isWav(wav)).toBe(true)
    expect(wav.length).toBeGreaterThan(10000)
    const got = await since(gradio, n)
    expect(got.map((r) => `${r.method} ${r.path}`)).toEqual([
      'POST /gradio_api/call/partial',
      expect.stringMatching(/^GET \/gradio_api\/call\/partial\/ev\d+$/),
      expect.stringMatching(/^GET \/gradio_api\/file=\/tmp\/fish\/ev\d+\.wav$/),
    ])
    expect(got[0].json.data.slice(0, 4)).toEqual(['欢迎', '', expect.objectContaining({ url: 'https://samples.test/s1.wav', is_stream: false }), '提示'])
    expect(got[0].headers['content-type']).toBe('application/json')
  })

  it('retries dropped connections and goes on; a 500 is not retried', async () => {
    await gradio.script('/gradio_api/call/partial', { destroy: true }, { destroy: true })
    const out = join(core.dir, '1.mp3')
    await createFishSpeech(core.ports).generateAudioFromFishSpeech({ tts_text: 'a', outputfile: out })
    expect(core.sleeps).toEqual([2000, 4000])
    expect(existsSync(out)).toBe(true)

    const n = (await gradio.requests()).length
    await gradio.script('/gradio_api/call/partial', { status: 500, body: 'busy' })
    await expect(createFishSpeech(core.ports).generateAudioFromFishSpeech({ tts_text: 'a', outputfile: join(core.dir, '2.mp3') })).rejects.toThrow('API request failed: 500')
    expect(await since(gradio, n)).toHaveLength(1)

    await gradio.script('/gradio_api/call/partial', { destroy: true }, { destroy: true }, { destroy: true })
    await expect(createFishSpeech(core.ports).generateAudioFromFishSpeech({ tts_text: 'a', outputfile: join(core.dir, '3.mp3') })).rejects.toThrow(
      /^发送 FishSpeech API 请求 失败，已重试 3 次: error sending request for url \(/,
    )
    expect(core.logs.join('\n')).toContain('发送 FishSpeech API 请求 失败')
  })

  it('an audio answer without bytes is a failure and writes nothing', async () => {
    await gradio.script('/gradio_api/file=', { status: 200, body: '', type: 'audio/wav' })
    const out = join(core.dir, 'empty.mp3')
    await expect(createFishSpeech(core.ports).generateAudioFromFishSpeech({ tts_text: 'a', outputfile: out })).rejects.toThrow('生成的音频为空')
    expect(existsSync(out)).toBe(false)
  })
})

describe('CosyVoice client against a Gradio peer', () => {
  // "localhost" is a named host: without the own-host rule its result would be fetched over https.
  const base = () => `http://localhost:${gradio.port}`
  let ref: string
  beforeEach(() => {
    core = coreSpeechPorts({ cosy_voice_base_url: 'http://127.0.0.1:1' })
    ref = join(core.dir, '参考 音频.wav')
    writeFileSync(ref, Buffer.from('RIFF----WAVEfmt reference one'))
  })
  const params = (outputfile: string) => ({
    tts_text: '下单立减',
    mode_select: '3s极速复刻',
    prompt_text: '参考文本',
    instruct_text: '',
    seed: 0,
    speed: 1,
    audio_file_path: ref,
    outputfile,
    api_base_url: base(),
  })

  it('uploads the reference, calls, and saves the result playlist over the server\'s own plain http', async () => {
    const n = (await gradio.requests()).length
    const out = join(core.dir, 'p', '0.mp3')
    const cosy = createCosyVoice(core.ports)
    expect(await cosy.generateAudioToCosyVice(params(out))).toBe(out)
    const saved = readFileSync(out)
    expect(saved.length).toBe(3 * 2048)
    expect([0, 1, 2].map((i) => saved.subarray(i * 2048 + 2, i * 2048 + 7).toString('latin1'))).toEqual(['seg0:', 'seg1:', 'seg2:'])
    const got = await since(gradio, n)
    const upload = got.find((r) => r.path === '/gradio_api/upload')!
    expect(upload.upload).toMatchObject({ field: 'files', filename: '参考 音频.wav', contentType: 'audio/wav', size: 29 })
    expect(upload.query).toMatch(/^\?upload_id=[a-z0-9]{12}$/)
    const call = got.find((r) => r.path === '/gradio_api/call/generate_audio')!
    expect(call.json.data[4]).toEqual({ path: expect.stringMatching(/参考 音频\.wav$/), size: 29, orig_name: '参考 音频.wav', mime_type: 'audio/wav', meta: { _type: 'gradio.FileData' } })
    const stream = got.find((r) => r.path.startsWith('/gradio_api/call/generate_audio/'))!
    expect(stream.headers).toMatchObject({ accept: 'text/event-stream', 'cache-control': 'no-cache' })
    expect(got.some((r) => r.path.endsWith('/playlist.m3u8') && !r.path.includes('gradio_a/'))).toBe(true)
  })

  it('uploads again when the reference was edited in place, and when the server lost the upload', async () => {
    const cosy = createCosyVoice(core.ports)
    const uploads = async () => (await gradio.requests()).filter((r) => r.path === '/gradio_api/upload').length
    const n = await uploads()
    await cosy.generateAudioToCosyVice(params(join(core.dir, '0.mp3')))
    await cosy.generateAudioToCosyVice(params(join(core.dir, '1.mp3')))
    expect(await uploads()).toBe(n + 1)
    writeFileSync(ref, Buffer.from('RIFF----WAVEfmt reference two')) // same size
    await cosy.generateAudioToCosyVice(params(join(core.dir, '2.mp3')))
    expect(await uploads()).toBe(n + 2)
    await gradio.post('/__peer/forget')
    await cosy.generateAudioToCosyVice(params(join(core.dir, '3.mp3')))
    expect(await uploads()).toBe(n + 3)
    expect(readFileSync(join(core.dir, '3.mp3')).length).toBe(3 * 2048)
    expect(Object.keys(JSON.parse(core.storage.get(UPLOAD_CACHE_KEY)!))).toEqual([`${base()}|${ref}`])
  })

  it('an error event forgets the upload; a failing download rejects with the command\'s text', async () => {
    const cosy = createCosyVoice(core.ports)
    await cosy.generateAudioToCosyVice(params(join(core.dir, '0.mp3')))
    await gradio.script('/gradio_api/call/generate_audio/', { status: 200, body: 'event: error\ndata: null\n\n', type: 'text/event-stream' })
    await expect(cosy.generateAudioToCosyVice(params(join(core.dir, '1.mp3')))).rejects.toThrow('CosyVoice SSE 错误: data 为 null')
    expect(JSON.parse(core.storage.get(UPLOAD_CACHE_KEY)!)).toEqual({})
    await gradio.script('/gradio_api/call/generate_audio/', { status: 200, body: 'data: [{"url":"http://127.0.0.1:1/gone.m3u8"}]\n', type: 'text/event-stream' })
    await expect(cosy.generateAudioToCosyVice(params(join(core.dir, '2.mp3')))).rejects.toThrow(/^下载m3u8文件失败: .+/)
    expect(core.logs.join('\n')).toContain('下载m3u8文件失败')
  })
})

describe('GPT-SoVITS client against its peer', () => {
  beforeEach(() => {
    core = coreSpeechPorts({ gpt_sovits_base_url: 'http://127.0.0.1:1' })
  })
  const params = (outputfile: string, ref = 'reference.wav') => ({
    text: '你好',
    text_lang: 'zh',
    ref_audio_path: ref,
    prompt_lang: 'zh',
    prompt_text: '',
    text_split_method: 'cut5',
    media_type: 'wav',
    outputfile,
  })

  it('stores the WAV under the .mp3 name, with the 22 members sent in order', async () => {
    const n = (await sovits.requests()).length
    const out = join(core.dir, 'day', '7.mp3')
    const r = await new GPTSoVITSClient(core.ports).generateTTS(params(out), sovits.base)
    expect(r).toMatchObject({ success: true, outputPath: out })
    expect(isWav(readFileSync(out))).toBe(true)
    const [tts] = await since(sovits, n)
    expect(tts.keys).toEqual([
      'text', 'text_lang', 'ref_audio_path', 'prompt_lang', 'aux_ref_audio_paths', 'prompt_text', 'top_k', 'top_p', 'temperature',
      'text_split_method', 'batch_size', 'batch_threshold', 'split_bucket', 'speed_factor', 'fragment_interval', 'seed', 'media_type',
      'streaming_mode', 'parallel_infer', 'repetition_penalty', 'sample_steps', 'super_sampling',
    ])
    expect(tts.json).toMatchObject({ media_type: 'wav', ref_audio_path: 'reference.wav' })
    expect(tts.headers.accept).toBe('audio/*')
  })

  it('fetches a remote reference once, cached under its hash', async () => {
    const client = new GPTSoVITSClient(core.ports)
    const url = `${sovits.base}/ref/voice.opus?token=1`
    const n = (await sovits.requests()).length
    await client.generateTTS(params(join(core.dir, 'a.mp3'), url), sovits.base)
    await client.generateTTS(params(join(core.dir, 'b.mp3'), url), sovits.base)
    const got = await since(sovits, n)
    expect(got.filter((r) => r.path === '/ref/voice.opus')).toHaveLength(1)
    const sent = got.filter((r) => r.path === '/tts').map((r) => r.json.ref_audio_path)
    expect(sent[0]).toMatch(new RegExp(`^${core.dir}/cache/gpt_sovits_refs/ref_[0-9a-f]{40}\\.opus$`))
    expect(sent[1]).toBe(sent[0])
    expect(isWav(readFileSync(sent[0]))).toBe(true)
  })

  it('400, 500 and a 200 without a body fail and write nothing', async () => {
    const cases: [{ status: number; body?: string }, string][] = [
      [{ status: 400, body: '{"message":"bad text"}' }, 'TTS 请求失败'],
      [{ status: 500, body: 'oops' }, 'HTTP 500: TTS 请求失败'],
      [{ status: 200, body: '' }, 'TTS 返回的音频为空'],
    ]
    for (const [answer, error] of cases) {
      await sovits.script('/tts', { ...answer, type: 'audio/wav' })
      const out = join(core.dir, `${answer.status}.mp3`)
      expect(await new GPTSoVITSClient(core.ports).generateTTS(params(out), sovits.base)).toEqual({ success: false, error })
      expect(existsSync(out)).toBe(false)
    }
  })
})
