import { describe, expect, it } from 'vitest'
import { S1_PROMPT_TEXT, SYNTHESIS_FAILED, cloudOptions, createSynthesizer, percentText, type SpeechPorts, type VoiceInputs } from './synthesis'

const OUT = '/root/p/2026-12-30/3.mp3'

function rig(voice: Partial<VoiceInputs> = {}) {
  const calls: { fn: string; args: unknown[] }[] = []
  const logs: string[] = []
  const written = new Map<string, number>()
  const v: VoiceInputs = { kind: 'female', cloudVoice: 'cloud:v', local: { baseUrl: '', referenceAudio: '', referenceText: '' }, ...voice }
  const backend = (fn: string, write = true) =>
    async (...args: any[]) => {
      calls.push({ fn, args })
      if (write) written.set(OUT, 100)
      return undefined
    }
  const ports: SpeechPorts = {
    ensureDirectoryExists: backend('ensureDirectoryExists', false),
    parentOf: async (p) => p.substring(0, p.lastIndexOf('/')),
    runEdgeTts: backend('runEdgeTts'),
    textToSpeech: backend('textToSpeech'),
    generateAudioFromFishSpeech: backend('fish'),
    generateAudioToCosyVice: backend('cosy'),
    generateTTS: async (params, base) => {
      calls.push({ fn: 'gptsovits', args: [params, base] })
      written.set(OUT, 100)
      return { success: true }
    },
    fileSize: async (p) => written.get(p) ?? 0,
    settings: async () => ({ s1_sample_url: 'http://samples.test/s1.wav', default_ref_audio: 'ref.wav', local_model_base_url: 'http://gpu.test:50000' }),
    voice: () => v,
    setLocalBaseUrl: (url) => {
      v.local.baseUrl = url
    },
    log: (m) => logs.push(m),
  }
  return { ports, calls, logs, written, v, synth: createSynthesizer(ports).synthesizeSpeech }
}

describe('value forms', () => {
  it.each([
    [25, '+25%'],
    [-40, '-40%'],
    [0, '0%'],
  ])('read-aloud %i is %s', (n, text) => expect(percentText(n)).toBe(text))

  it.each([
    [0, 0, 1, 0],
    [50, 50, 2.5, 5],
    [100, -100, 4, -10],
    [-100, 100, 0.25, 10],
  ])('cloud rate %i volume %i: speed %d gain %d', (rate, volume, speed, gain) => {
    expect(cloudOptions(rate, volume)).toEqual({ speed, gain })
  })
})

describe('dispatch by voice kind', () => {
  it('female and male go to the read-aloud command with the texts of rate and volume', async () => {
    const r = rig({ kind: 'female' })
    await r.synth('你好', OUT, 'zh-CN-XiaoyiNeural', 0, -20)
    expect(r.calls.map((c) => c.fn)).toEqual(['ensureDirectoryExists', 'runEdgeTts'])
    expect(r.calls[0].args[0]).toBe('/root/p/2026-12-30')
    expect(r.calls[1].args[0]).toEqual({ text: '你好', outputfile: OUT, voice: 'zh-CN-XiaoyiNeural', rate: '0%', volume: '-20%' })
  })

  it('clone goes to the cloud voice with speed and gain', async () => {
    const r = rig({ kind: 'clone' })
    await r.synth('你好', OUT, 'ignored', 0, 0)
    expect(r.calls[1]).toEqual({ fn: 'textToSpeech', args: ['你好', OUT, 'cloud:v', { gain: 0, speed: 1 }] })
  })

  it('s1 goes to Fish-Speech with the fixed sentence and the sample address of the settings', async () => {
    const r = rig({ kind: 's1' })
    await r.synth('你好', OUT, 'x', 10, 10)
    expect(r.calls[1].args[0]).toEqual({
      tts_text: '你好',
      prompt_text: S1_PROMPT_TEXT,
      audio_file_path: 'http://samples.test/s1.wav',
      seed: 0,
      outputfile: OUT,
    })
  })

  it('cosyVoice on a "9880" address goes to GPT-SoVITS asking for WAV; the trailing "/" is removed and stored', async () => {
    const r = rig({ kind: 'cosyVoice', local: { baseUrl: 'http://gpu.lan:9880/', referenceAudio: '', referenceText: '' } })
    await r.synth('你好', OUT, 'x', 0, 0)
    expect(r.calls[1].args).toEqual([
      {
        text: '你好',
        text_lang: 'zh',
        ref_audio_path: 'ref.wav',
        prompt_lang: 'zh',
        prompt_text: '',
        text_split_method: 'cut5',
        media_type: 'wav',
        outputfile: OUT,
      },
      'http://gpu.lan:9880',
    ])
    expect(r.v.local.baseUrl).toBe('http://gpu.lan:9880')
  })

  it('cosyVoice on another address goes to the CosyVoice client; no reference audio means no member', async () => {
    const r = rig({ kind: 'cosyVoice', local: { baseUrl: '', referenceAudio: '', referenceText: '参考' } })
    await r.synth('你好', OUT, 'x', 0, 0)
    expect(r.calls[1].args[0]).toEqual({
      tts_text: '你好',
      mode_select: '3s极速复刻',
      prompt_text: '参考',
      instruct_text: '',
      seed: 0,
      speed: 1,
      outputfile: OUT,
      api_base_url: 'http://gpu.test:50000',
    })
  })
})

describe('failures', () => {
  it('a GPT-SoVITS result without success fails with the common text and logs the cause', async () => {
    const r = rig({ kind: 'cosyVoice', local: { baseUrl: 'http://h:9880', referenceAudio: '/a.wav', referenceText: '' } })
    r.ports.generateTTS = async () => ({ success: false, error: 'HTTP 500: TTS 请求失败' })
    await expect(r.synth('你好', OUT, 'x', 0, 0)).rejects.toThrow(SYNTHESIS_FAILED)
    expect(r.logs.join('\n')).toContain('HTTP 500: TTS 请求失败')
  })

  it.each([
    ['no file', (w: Map<string, number>) => w.delete(OUT)],
    ['an empty file', (w: Map<string, number>) => w.set(OUT, 0)],
  ])('a back-end that reports success but leaves %s has failed', async (_what, spoil) => {
    const r = rig({ kind: 'cosyVoice', local: { baseUrl: 'http://h:50000', referenceAudio: '', referenceText: '' } })
    r.ports.generateAudioToCosyVice = async () => {
      spoil(r.written)
      return undefined
    }
    await expect(r.synth('你好', OUT, 'x', 0, 0)).rejects.toThrow(SYNTHESIS_FAILED)
  })

  it('when the folder cannot be made no back-end is called', async () => {
    const r = rig()
    r.ports.ensureDirectoryExists = async () => {
      throw 'Permission denied (os error 13)'
    }
    await expect(r.synth('你好', OUT, 'x', 0, 0)).rejects.toThrow(SYNTHESIS_FAILED)
    expect(r.calls).toEqual([])
  })

  it('the logged cause never holds a key', async () => {
    const r = rig({ kind: 'clone' })
    r.ports.textToSpeech = async () => {
      throw new Error('HTTP 401 for Authorization: Bearer sk-abcdefghijklmnop')
    }
    await expect(r.synth('你好', OUT, 'x', 0, 0)).rejects.toThrow(SYNTHESIS_FAILED)
    expect(r.logs.join('\n')).toContain('HTTP 401')
    expect(r.logs.join('\n')).not.toContain('abcdefghijklmnop')
  })
})
