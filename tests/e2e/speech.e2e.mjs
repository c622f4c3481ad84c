// The speech-server clients in the real program: a test page calls them as the live engine does,
// over the program's own HTTP page service (byte bodies and replies as raw octets), file commands
// and segmented download, against the loopback Gradio and GPT-SoVITS peers.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, writeFileSync, copyFileSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import http from 'node:http'
import { ROOT, useDisplayAndDriver, launch, makeHome, endSession } from './harness.mjs'

const x = useDisplayAndDriver()
let work, page, gradio, sovits

function startPeer(script) {
  const child = spawn(process.execPath, [join(ROOT, 'tests', 'peers', 'speech', script)], { stdio: ['ignore', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    let buf = ''
    child.stdout.on('data', (d) => {
      buf += d
      if (buf.includes('\n')) resolve({ child, port: JSON.parse(buf.split('\n')[0]).port })
    })
    child.on('exit', (c) => reject(new Error(`${script} ended (${c})`)))
  })
}

function requests(port) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port, path: '/__peer/requests' }, (res) => {
        let text = ''
        res.on('data', (c) => (text += c))
        res.on('end', () => resolve(JSON.parse(text)))
      })
      .on('error', reject)
  })
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tolvany-e2e-speech-'))
  ;[gradio, sovits] = await Promise.all([startPeer('gradio_server.js'), startPeer('gpt_sovits_server.js')])
  page = join(work, 'page')
  execFileSync('npx', ['vite', 'build', '--config', 'speech/testing/clientPage/vite.config.ts', '--outDir', page], {
    cwd: join(ROOT, 'ui'),
    stdio: 'ignore',
    timeout: 300000,
  })
  copyFileSync(join(ROOT, 'ui', 'splashscreen.html'), join(page, 'splashscreen.html'))
})

after(() => {
  gradio?.child.kill()
  sovits?.child.kill()
  if (work) rmSync(work, { recursive: true, force: true })
})

test('Fish-Speech, CosyVoice and GPT-SoVITS lines are saved through the program, and a WAV under a .mp3 name plays', async () => {
  const home = makeHome({
    page: {
      speech: {
        fish_speech_base_url: `http://127.0.0.1:${gradio.port}`,
        cosy_voice_base_url: `http://localhost:${gradio.port}`,
        gpt_sovits_base_url: `http://127.0.0.1:${sovits.port}`,
      },
    },
  })
  const s = await launch(x.driver, { ...home.env, TOLVANY_PAGE_DIR: page })
  try {
    const { browser } = s
    await browser.setTimeout({ script: 120000 })
    const deadline = Date.now() + 60000
    while (!(await browser.execute(() => !!window.speechTest))) {
      if (Date.now() > deadline) throw new Error('the test page did not load')
      await new Promise((r) => setTimeout(r, 200))
    }
    const run = (fn, arg) =>
      browser.executeAsync(
        (fn, arg, done) =>
          window.speechTest[fn](...arg).then(
            (v) => done({ ok: true, v: v === undefined ? null : v }),
            (e) => done({ ok: false, v: String(e?.message ?? e) }),
          ),
        fn,
        arg,
      )
    const day = join(home.dir, 'LiveResource', 'p', '2026-12-30')

    // Fish-Speech: the WAV the server made comes back as octets and is stored unchanged.
    const fish = join(day, '0.mp3')
    assert.deepEqual(await run('generateAudioFromFishSpeech', [{ tts_text: '欢迎来到直播间', prompt_text: '提示', outputfile: fish, seed: 0 }]), { ok: true, v: null })
    assert.equal(readFileSync(fish).subarray(0, 4).toString('latin1'), 'RIFF')

    // CosyVoice: a 2 MB reference goes up as octets; the result playlist on the configured
    // server's own (plain http, named) host is fetched and its segments stored in order.
    const ref = join(home.dir, 'reference.wav')
    const refBytes = Buffer.alloc(2 * 1024 * 1024)
    for (let i = 0; i < refBytes.length; i++) refBytes[i] = (i * 2654435761) >>> 24
    writeFileSync(ref, refBytes)
    const cosyParams = (n) => ({
      tts_text: `第${n}句`,
      mode_select: '3s极速复刻',
      prompt_text: '参考文本',
      instruct_text: '',
      seed: 0,
      speed: 1,
      audio_file_path: ref,
      outputfile: join(day, `${n}.mp3`),
      api_base_url: '',
    })
    for (const n of [1, 2]) assert.deepEqual(await run('generateAudioToCosyVice', [cosyParams(n)]), { ok: true, v: join(day, `${n}.mp3`) })
    const saved = readFileSync(join(day, '1.mp3'))
    assert.equal(saved.length, 3 * 2048)
    assert.deepEqual([0, 1, 2].map((i) => saved.subarray(i * 2048 + 2, i * 2048 + 7).toString('latin1')), ['seg0:', 'seg1:', 'seg2:'])
    const uploads = (await requests(gradio.port)).filter((r) => r.path === '/gradio_api/upload')
    assert.equal(uploads.length, 1, 'the unchanged reference is uploaded once')
    assert.equal(uploads[0].upload.size, refBytes.length)
    assert.equal(uploads[0].upload.sha1, createHash('sha1').update(refBytes).digest('hex'))

    // GPT-SoVITS: a remote reference is fetched into the cache once; the WAV is stored as ".mp3".
    const tts = (n) => ({
      text: '你好',
      text_lang: 'zh',
      ref_audio_path: `http://127.0.0.1:${sovits.port}/ref/voice.wav`,
      prompt_lang: 'zh',
      prompt_text: '',
      text_split_method: 'cut5',
      media_type: 'wav',
      outputfile: join(day, `${n}.mp3`),
    })
    for (const n of [3, 4]) {
      const r = await run('generateTTS', [tts(n), `http://127.0.0.1:${sovits.port}`])
      assert.equal(r.ok, true)
      assert.equal(r.v.success, true, JSON.stringify(r.v))
      assert.equal(r.v.outputPath, join(day, `${n}.mp3`))
    }
    const got = await requests(sovits.port)
    assert.equal(got.filter((r) => r.path === '/ref/voice.wav').length, 1)
    const refPath = got.find((r) => r.path === '/tts').json.ref_audio_path
    assert.ok(refPath.startsWith(join(home.dir, 'cache')) && refPath.includes('/gpt_sovits_refs/ref_'), refPath)
    assert.ok(existsSync(refPath))
    assert.equal(readFileSync(join(day, '3.mp3')).subarray(8, 12).toString('latin1'), 'WAVE')

    // The web view plays the WAV stored under the .mp3 name to its end (0.3 s of tone).
    const played = await run('play', [join(day, '3.mp3')])
    assert.equal(played.ok, true, played.v)
    assert.ok(Math.abs(played.v - 0.3) < 0.05, String(played.v))

    // A failure reaches the caller with its cause: the Fish-Speech server answers 500.
    await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: gradio.port, method: 'POST', path: '/__peer/script' }, (res) => (res.resume(), res.on('end', resolve)))
      req.on('error', reject)
      req.end(JSON.stringify({ path: '/gradio_api/call/partial', answers: [{ status: 500, body: 'busy' }] }))
    })
    assert.deepEqual(await run('generateAudioFromFishSpeech', [{ tts_text: 'x', outputfile: join(day, '5.mp3') }]), { ok: false, v: 'API request failed: 500' })
    assert.equal(existsSync(join(day, '5.mp3')), false)
  } finally {
    await endSession(s)
    home.remove()
  }
})
