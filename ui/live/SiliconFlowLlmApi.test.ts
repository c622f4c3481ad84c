import { beforeEach, describe, expect, it } from 'vitest'
import { API_CONFIG, API_CONFIG_aliyuncs, SiliconFlowLlmApi } from './SiliconFlowLlmApi'
import { chatReply, installRig, jsonReply, type Rig } from './testing/fakeServices'

const settings = {
  live: {
    speech_base_url: 'https://speech.test',
    chat_url: 'https://chat.test/compatible-mode/v1/chat/completions',
  },
}

let rig: Rig
beforeEach(() => {
  rig = installRig(settings)
})

describe('chat requests', () => {
  it('sends one POST through the relay with the fixed body and a fresh header set', async () => {
    expect(await SiliconFlowLlmApi.getMessageWithPrompt('hi there', 'be brief')).toBe('ok')
    await SiliconFlowLlmApi.getMessage('second', 'assistant')
    const [first, second] = rig.relay.requests
    expect(first).toMatchObject({
      method: 'POST',
      url: 'https://chat.test/compatible-mode/v1/chat/completions',
      timeout_ms: 90000,
      response_type: 'json',
    })
    expect(first.body).toBe(
      JSON.stringify({
        model: 'qwen-flash',
        messages: [
          { role: 'system', content: 'be brief' },
          { role: 'user', content: 'hi there' },
        ],
        enable_thinking: false,
      }),
    )
    expect(rig.relay.messages(1)).toEqual([{ role: 'assistant', content: 'second' }])
    expect(API_CONFIG_aliyuncs.BASE_URL).toBe(settings.live.chat_url)
    expect(API_CONFIG.BASE_URL).toBe('https://speech.test')

    const h = first.headers
    expect(Object.keys(h)).toEqual([
      'Content-Type',
      'X-Request-ID',
      'Access-Token',
      'User-Access-Token',
      'X-Timestamp',
      'X-Random-Data',
    ])
    expect(h['Content-Type']).toBe('application/json')
    expect(h['X-Timestamp']).toBe(String(rig.clock.now))
    for (const k of ['Access-Token', 'User-Access-Token']) expect(atob(h[k])).toMatch(/^[0-9a-z]+$/)
    expect(h['X-Random-Data']).toMatch(/^[0-9a-z]+$/)
    expect(h.Authorization ?? h.authorization).toBeUndefined()
    expect(second.headers['X-Random-Data']).not.toBe(h['X-Random-Data'])
  })

  const long = 'x'.repeat(300)
  it.each([
    { name: '429 then success', first: jsonReply(429, long), second: chatReply('fine'), result: 'fine' },
    { name: 'reply without choices', first: jsonReply(200, { id: 1 }), second: chatReply('fine'), result: 'fine' },
    { name: 'reply that is not JSON', first: jsonReply(200, '<html>'), second: chatReply('fine'), result: 'fine' },
    { name: 'relay failure', first: { reject: 'error sending request for url (x): refused' }, second: chatReply('fine'), result: 'fine' },
    { name: 'two 429s', first: jsonReply(429, long), second: jsonReply(429, long), error: `HTTP 429: ${'x'.repeat(200)}` },
    {
      name: 'two relay failures',
      first: { reject: 'error sending request for url (x): refused' },
      second: { reject: 'error sending request for url (x): timed out' },
      error: 'error sending request for url (x): timed out',
    },
  ])('retries once: $name', async ({ first, second, result, error }) => {
    rig.relay.queue(first, second)
    const call = SiliconFlowLlmApi.getMessage('q', 'user')
    if (error !== undefined) await expect(call).rejects.toSatisfy((e: any) => (e?.message ?? e) === error)
    else expect(await call).toBe(result)
    expect(rig.relay.requests).toHaveLength(2)
    expect(rig.relay.requests[1].body).toBe(rig.relay.requests[0].body)
    expect(rig.relay.requests[1].headers['X-Random-Data']).not.toBe(rig.relay.requests[0].headers['X-Random-Data'])
  })

  it('keeps the first 200 characters (not UTF-16 units) of an error body', async () => {
    rig.relay.queue(jsonReply(500, '😀'.repeat(250)), jsonReply(500, '😀'.repeat(250)))
    await expect(SiliconFlowLlmApi.getMessage('q', 'user')).rejects.toThrow(`HTTP 500: ${'😀'.repeat(200)}`)
  })
})

describe('usage counters', () => {
  const file = '/res/tokens.json'
  const usage = { total_tokens: 15, prompt_tokens: 10, completion_tokens: 5 }

  it('adds usage, writes the seven counters compactly and skips replies without usage', async () => {
    rig.relay.queue(chatReply('a', usage), chatReply('b'), chatReply('c', usage))
    for (const q of ['1', '2', '3']) await SiliconFlowLlmApi.getMessage(q, 'user')
    expect(rig.files.files.get(file)).toBe(
      '{"totalTokens":30,"promptTokens":20,"completionTokens":10,"callCount":2,"ttsBytes":0,"ttsTokens":0,"ttsCallCount":0}',
    )
  })

  it('continues from the saved file, read once', async () => {
    rig.files.files.set(file, JSON.stringify({ totalTokens: 100, callCount: 4, ttsBytes: 7, ttsTokens: 7, ttsCallCount: 1 }))
    rig.relay.fallback = chatReply('a', usage)
    await SiliconFlowLlmApi.getMessage('1', 'user')
    rig.files.files.set(file, '{"totalTokens":999999}') // not read again
    await SiliconFlowLlmApi.getMessage('2', 'user')
    expect(JSON.parse(rig.files.files.get(file) as string)).toEqual({
      totalTokens: 130,
      promptTokens: 20,
      completionTokens: 10,
      callCount: 6,
      ttsBytes: 7,
      ttsTokens: 7,
      ttsCallCount: 1,
    })
  })

  it.each([
    { name: 'empty object', text: '{}', chat: 0, tts: 0 },
    { name: 'corrupt file', text: '{"totalTokens": 5, ', chat: 0, tts: 3 },
  ])('loads a $name', async ({ text, chat, tts }) => {
    SiliconFlowLlmApi.ttsBytes = 3 // kept through a failed read
    rig.files.files.set(file, text)
    rig.relay.fallback = chatReply('a', usage)
    await SiliconFlowLlmApi.getMessage('1', 'user')
    const saved = JSON.parse(rig.files.files.get(file) as string)
    expect(saved.totalTokens).toBe(chat + 15)
    expect(saved.callCount).toBe(1)
    expect(saved.ttsBytes).toBe(tts)
  })

  it('loses no increment when calls overlap', async () => {
    rig.files.latency = 2
    rig.files.files.set(file, JSON.stringify({ totalTokens: 1000, callCount: 10 }))
    rig.relay.fallback = chatReply('a', usage)
    const chats = Array.from({ length: 12 }, (_, i) => SiliconFlowLlmApi.getMessage(String(i), 'user'))
    const speech = Array.from({ length: 5 }, (_, i) =>
      SiliconFlowLlmApi.updateTtsUsage({ bytes: 4, model: 'FunAudioLLM/CosyVoice2-0.5B' }),
    )
    await Promise.all([...chats, ...speech])
    const saved = JSON.parse(rig.files.files.get(file) as string)
    expect(saved).toMatchObject({ totalTokens: 1000 + 12 * 15, callCount: 22, ttsBytes: 20, ttsCallCount: 5 })
    expect(SiliconFlowLlmApi.totalTokens).toBe(1180)
  })

  it('never fails the chat when the counter file cannot be written', async () => {
    rig.files.writeTextFile = async () => {
      throw 'Permission denied (os error 13)'
    }
    SiliconFlowLlmApi.usePorts({ ...SiliconFlowLlmApi.ports, writeTextFile: rig.files.writeTextFile })
    rig.relay.fallback = chatReply('still fine', usage)
    expect(await SiliconFlowLlmApi.getMessage('1', 'user')).toBe('still fine')
    expect(SiliconFlowLlmApi.totalTokens).toBe(15)
  })
})

describe('speech synthesis', () => {
  const mp3 = new Uint8Array([0x49, 0x44, 0x33, 0x04, 0x00, 0xff, 0xfb])
  const b64 = btoa(String.fromCharCode(...mp3))

  it('builds the body in order, writes the file into a new folder and counts the bytes', async () => {
    // Base64 with a line break and without its padding still decodes.
    const wrapped = b64.replace(/=+$/, '').replace(/(.{4})/, '$1\n')
    rig.relay.queue({ status: 200, headers: {}, data: wrapped, is_base64: true })
    const out = await SiliconFlowLlmApi.textToSpeech('你好你好你好你好你好', '/home/u/audio/new/a.mp3', 'voice-1', {
      speed: 1.5,
      extra: 'x',
    })
    expect(out).toBe('/home/u/audio/new/a.mp3')
    const req = rig.relay.requests[0]
    expect(req).toMatchObject({ url: 'https://speech.test/v1/audio/speech', response_type: 'binary', timeout_ms: 90000 })
    expect(req.body).toBe(
      '{"input":"你好你好你好你好你好","voice":"voice-1","model":"FunAudioLLM/CosyVoice2-0.5B","gain":0,"speed":1.5,' +
        '"sample_rate":44100,"response_format":"mp3","stream":false,"extra":"x"}',
    )
    expect(rig.files.files.get('/home/u/audio/new/a.mp3')).toEqual(mp3)
    expect(SiliconFlowLlmApi.ttsBytes).toBe(30)
    expect(SiliconFlowLlmApi.ttsTokens).toBe(30)
    expect(SiliconFlowLlmApi.ttsCallCount).toBe(1)
  })

  it.each([
    { name: 'error status', res: jsonReply(503, 'busy'), error: 'HTTP 503' },
    { name: 'empty body', res: { status: 200, headers: {}, data: '', is_base64: true }, error: 'Failed to decode base64: Invalid response data' },
    {
      name: 'text that is not base64',
      res: { status: 200, headers: {}, data: 'abc', is_base64: false },
      error: 'Failed to decode base64: Unsupported binary response format',
    },
    { name: 'bad base64', res: { status: 200, headers: {}, data: '@@@@', is_base64: true }, error: /^Failed to decode base64: / },
  ])('fails on $name and counts nothing', async ({ res, error }) => {
    rig.relay.queue(res as any)
    await expect(SiliconFlowLlmApi.textToSpeech('hi', '/res/a.mp3', 'v')).rejects.toThrow(error)
    expect(SiliconFlowLlmApi.ttsCallCount).toBe(0)
    expect(rig.relay.requests).toHaveLength(1) // no retry
  })

  it('takes a list of numbers as bytes', async () => {
    rig.relay.queue({ status: 200, headers: {}, data: [1, 2, 3], is_base64: false })
    await SiliconFlowLlmApi.textToSpeech('hi', '/res/b.mp3', 'v')
    expect(rig.files.files.get('/res/b.mp3')).toEqual(new Uint8Array([1, 2, 3]))
  })
})

describe('cloned voices', () => {
  it.each([
    { type: 'audio/webm;codecs=opus', part: 'audio', dataType: 'audio/opus' },
    { type: 'audio/webm', part: 'audio', dataType: 'audio/opus' },
    { type: '', part: 'audio', dataType: 'audio/wav' },
    { type: 'audio/wav', part: 'file' },
    { type: 'audio/mp3', part: 'file' },
  ])('uploads a $type file as the part "$part"', async ({ type, part, dataType }) => {
    rig.relay.queue(jsonReply(200, { uri: 'speech:voice:1' }))
    const file = new File([new Uint8Array([1, 2, 250])], 'me.bin', { type })
    expect(await SiliconFlowLlmApi.uploadCustomVoice(file, 'mine', '参考文本')).toBe('speech:voice:1')
    const req = rig.relay.requests[0]
    expect(req.url).toBe('https://speech.test/v1/uploads/audio/voice')
    expect(req.headers['Content-Type']).toBeUndefined()
    expect(req.body).toBeUndefined()
    const [first, ...rest] = req.multipart
    if (part === 'file') {
      expect(first).toEqual({ name: 'file', content_base64: 'AQL6', filename: 'me.bin', content_type: type })
    } else {
      expect(first).toEqual({ name: 'audio', value: `data:${dataType};base64,AQL6` })
    }
    expect(rest).toEqual([
      { name: 'model', value: 'FunAudioLLM/CosyVoice2-0.5B' },
      { name: 'customName', value: 'mine' },
      { name: 'text', value: '参考文本' },
    ])
  })

  it.each([
    { name: 'no uri', res: jsonReply(200, { uri: '' }), error: 'No voice ID returned from API' },
    { name: 'error status', res: jsonReply(400, 'bad file'), error: 'HTTP 400: bad file' },
    { name: 'relay failure without text', res: { reject: '' }, error: '上传音色失败，请检查文件格式和内容是否正确' },
  ])('upload fails with $name', async ({ res, error }) => {
    rig.relay.queue(res as any)
    const file = new File([new Uint8Array([1])], 'a.wav', { type: 'audio/wav' })
    await expect(SiliconFlowLlmApi.uploadCustomVoice(file, 'n', 't')).rejects.toThrow(error)
  })

  it.each([
    { name: 'an object', res: jsonReply(200, {}), error: undefined },
    { name: 'null', res: jsonReply(200, 'null'), error: '删除音色失败' },
    { name: 'false', res: jsonReply(200, 'false'), error: '删除音色失败' },
    { name: 'an error status', res: jsonReply(404, '{"message":"Voice does not exist"}'), error: 'HTTP 404: {"message":"Voice does not exist"}' },
  ])('deletion answered with $name', async ({ res, error }) => {
    rig.relay.queue(res)
    const call = SiliconFlowLlmApi.deleteCustomVoice('speech:voice:1')
    if (error) await expect(call).rejects.toThrow(error)
    else await call
    expect(rig.relay.requests[0]).toMatchObject({
      url: 'https://speech.test/v1/audio/voice/deletions',
      body: '{"uri":"speech:voice:1"}',
    })
  })
})
