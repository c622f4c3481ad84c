import { describe, expect, it } from 'vitest'
import { buildRefAudioFileName, convertResponseDataToUint8Array, GPTSoVITSClient, hashStringSHA1, joinPath, ttsBody } from './gptSoVITS'
import { scriptedPorts, type Answer } from '../testing/scriptedPorts'
import { subtleSha1 } from './ports'

const WAV = new Uint8Array([0x52, 0x49, 0x46, 0x46, 0x24, 0, 0, 0])
const sha1 = subtleSha1

function rig(tts: Answer[] = [{ status: 200, data: WAV }], ref: Answer[] = [{ status: 200, data: new Uint8Array([7, 7]) }]) {
  const s = scriptedPorts()
  s.ports.sha1Hex = sha1
  s.route('/tts', ...tts)
  s.route('samples.test', ...ref)
  return { s, client: new GPTSoVITSClient(s.ports) }
}

const params = {
  text: '你好',
  text_lang: 'ZH',
  ref_audio_path: 'reference.wav',
  prompt_lang: 'Zh',
  prompt_text: '',
  text_split_method: 'cut5',
  media_type: 'wav',
  outputfile: '/audio/p/d/4.mp3',
}

describe('GPT-SoVITS client', () => {
  it('posts the 22 members in order with their defaults and stores the WAV under the given name', async () => {
    const { s, client } = rig()
    const r = await client.generateTTS(params, 'http://gpu.lan:9880')
    expect(r).toMatchObject({ success: true, outputPath: '/audio/p/d/4.mp3' })
    expect(s.files.get('/audio/p/d/4.mp3')).toEqual(WAV)
    expect(s.dirs).toEqual(['/audio/p/d'])
    const sent = s.sent[0]
    expect(sent.url).toBe('http://gpu.lan:9880/tts')
    expect(sent.options).toMatchObject({ method: 'POST', responseType: 3, timeout: 300, headers: { 'Content-Type': 'application/json', Accept: 'audio/*' } })
    expect(JSON.stringify(sent.options.body!.payload)).toBe(
      JSON.stringify({
        text: '你好',
        text_lang: 'zh',
        ref_audio_path: 'reference.wav',
        prompt_lang: 'zh',
        aux_ref_audio_paths: [],
        prompt_text: '',
        top_k: 5,
        top_p: 1,
        temperature: 1,
        text_split_method: 'cut5',
        batch_size: 1,
        batch_threshold: 0.75,
        split_bucket: true,
        speed_factor: 1,
        fragment_interval: 0.3,
        seed: -1,
        media_type: 'wav',
        streaming_mode: false,
        parallel_infer: true,
        repetition_penalty: 1.35,
        sample_steps: 32,
        super_sampling: false,
      }),
    )
    expect(s.files.has('reference.wav')).toBe(false) // a local path goes as it is, unchecked
  })

  it('text members take their default when empty; numbers and flags only when absent', () => {
    const b = ttsBody({ ...params, text_split_method: '', media_type: '', top_k: 0, split_bucket: false, seed: 0, aux_ref_audio_paths: [] })
    expect(b).toMatchObject({ text_split_method: 'cut5', media_type: 'wav', top_k: 0, split_bucket: false, seed: 0, aux_ref_audio_paths: [] })
  })

  it('reports failing statuses and empty audio in the result and writes nothing', async () => {
    const cases: [Answer, string][] = [
      [{ status: 400, data: new TextEncoder().encode('{"message":"bad"}') }, 'TTS 请求失败'],
      [{ status: 500, data: new Uint8Array() }, 'HTTP 500: TTS 请求失败'],
      [{ status: 200, data: new Uint8Array() }, 'TTS 返回的音频为空'],
      [{ refuse: 'error sending request for url (http://gpu.lan:9880/tts): Connection refused' }, 'error sending request for url (http://gpu.lan:9880/tts): Connection refused'],
    ]
    for (const [answer, error] of cases) {
      const { s, client } = rig([answer])
      expect(await client.generateTTS(params, 'http://gpu.lan:9880')).toEqual({ success: false, error })
      expect(s.files.size).toBe(0)
      expect(s.logs.join()).toContain(error)
    }
  })

  it('fetches a remote reference once into the cache folder, named by its hash and extension', async () => {
    const cases: [string, string][] = [
      ['https://samples.test/v/voice.opus', 'opus'],
      ['HTTP://samples.test/v/voice', 'wav'],
      ['https://samples.test/v/voice.abcdef', 'wav'],
      ['https://samples.test/v/voice.mp3?sig=a.b', 'mp3'],
      ['https://samples.test/v/', 'wav'],
    ]
    for (const [url, ext] of cases) {
      const { s, client } = rig()
      const want = `/cache/app/gpt_sovits_refs/ref_${await sha1(new TextEncoder().encode(url))}.${ext}`
      await client.generateTTS({ ...params, ref_audio_path: url })
      await client.generateTTS({ ...params, ref_audio_path: url })
      const refs = s.sent.filter((x) => x.url === url)
      expect(refs, url).toHaveLength(1)
      expect(refs[0].options).toMatchObject({ responseType: 3, timeout: 120 })
      expect(s.files.get(want), url).toEqual(new Uint8Array([7, 7]))
      expect((s.sent.at(-1)!.options.body!.payload as any).ref_audio_path).toBe(want)
    }
  })

  it('rejects only when a reference cannot be made local', async () => {
    let { s, client } = rig(undefined, [{ status: 404, data: new Uint8Array() }])
    await expect(client.generateTTS({ ...params, ref_audio_path: 'https://samples.test/a.wav' })).rejects.toThrow('下载参考音频失败: HTTP 404')
    expect(s.sent.some((x) => x.url.endsWith('/tts'))).toBe(false)
    ;({ s, client } = rig())
    await expect(client.generateTTS({ ...params, ref_audio_path: '' })).rejects.toThrow('ref_audio_path is required')
  })

  it('an output path without a folder is written without creating one; the configured base is the default', async () => {
    const { s, client } = rig()
    expect(await client.generateTTS({ ...params, outputfile: 'out.mp3' })).toMatchObject({ success: true, outputPath: 'out.mp3' })
    expect(s.dirs).toEqual([])
    expect(s.sent[0].url).toBe('http://sovits.test:9880/tts')
    client.setBaseUrl('http://other.lan:9880///')
    expect(client.baseUrl).toBe('http://other.lan:9880')
  })

  it('a failed save is reported in the result', async () => {
    const { s, client } = rig()
    s.ports.writeFileBytes = async () => {
      throw 'Permission denied (os error 13)'
    }
    expect(await client.generateTTS(params)).toMatchObject({ success: false, error: 'Permission denied (os error 13)' })
  })

  it('model switches and control answer in their result, never by rejecting', async () => {
    const s = scriptedPorts()
    s.route('/set_gpt_weights', { status: 200, data: {} }, { status: 400, data: { message: 'no such file' } }, { status: 502, data: '' }, { refuse: 'timed out' })
    s.route('/control', { status: 204, data: '' }, { status: 500, data: '' })
    const c = new GPTSoVITSClient(s.ports, 'http://gpu.lan:9880/')
    const got = []
    for (let i = 0; i < 4; i++) got.push(await c.setGptWeights('/w/a b.ckpt'))
    expect(got).toEqual([
      { success: true, message: 'success' },
      { success: false, message: 'no such file' },
      { success: false, message: 'HTTP 502: 切换 GPT 模型失败' },
      { success: false, message: 'timed out' },
    ])
    expect(s.sent[0].url).toBe('http://gpu.lan:9880/set_gpt_weights?weights_path=%2Fw%2Fa%20b.ckpt')
    expect(s.sent[0].options.timeout).toBe(30)
    expect(await c.controlGet('restart')).toBe(true)
    expect(await c.controlPost('exit')).toBe(false)
    expect(s.sent.at(-1)!.options.body!.payload).toEqual({ command: 'exit' })
  })
})

describe('GPT-SoVITS helpers', () => {
  it('joinPath keeps the folder\'s own separator', () => {
    const cases: [string, string, string][] = [
      ['', 'a.wav', 'a.wav'],
      ['/c/', 'a.wav', '/c/a.wav'],
      ['/c', 'a.wav', '/c/a.wav'],
      ['C:\\c', 'a.wav', 'C:\\c\\a.wav'],
      ['C:\\c\\', 'a.wav', 'C:\\c\\a.wav'],
    ]
    for (const [f, n, want] of cases) expect(joinPath(f, n)).toBe(want)
  })

  it('the hash without a crypto service is the 31-multiplier string hash', async () => {
    expect(await hashStringSHA1('abc')).toBe((((97 * 31 + 98) * 31 + 99) >>> 0).toString(16))
    expect(await hashStringSHA1('abc', sha1)).toBe('a9993e364706816aba3e25717850c26c9cd0d89d')
    expect(await buildRefAudioFileName('https://x.test/?q', sha1)).toMatch(/^ref_[0-9a-f]{40}\.wav$/)
  })

  it('turns every kind of response data into bytes, and refuses others', async () => {
    const want = [1, 2, 3]
    for (const d of [new Uint8Array(want), new Uint8Array(want).buffer, new DataView(new Uint8Array(want).buffer), new Blob([new Uint8Array(want)]), want])
      expect(Array.from(await convertResponseDataToUint8Array(d))).toEqual(want)
    for (const d of ['123', { 0: 1 }, null]) await expect(convertResponseDataToUint8Array(d)).rejects.toThrow('Unsupported response data type')
  })
})
