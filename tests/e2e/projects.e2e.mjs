// Projects, anchors and voices in the real window, against the loopback AI peer: a project created
// with a persona written by the chat peer, its anchor edited on the anchors page (both copies of
// the record change), the project deleted; a cloned voice uploaded to the cloud peer and listed,
// once from a chosen file and once recorded from a microphone that hears a tone.
// Screenshots of every page and dialog in the three languages go to TOLVANY_E2E_SHOTS (if set).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { ROOT, useDisplayAndDriver, launch, endSession, makeHome, sleep, startSoundServer, goTo, waitFor } from './harness.mjs'

const PEER = join(ROOT, 'tests', 'peers', 'ai')

const RATE = 48000
/** One second of a 440 Hz tone at a quarter of full scale: 16-bit mono samples. */
function tone() {
  const b = Buffer.alloc(RATE * 2)
  for (let i = 0; i < RATE; i++) b.writeInt16LE(Math.round(8192 * Math.sin((2 * Math.PI * 440 * i) / RATE)), i * 2)
  return b
}

/**
 * A private sound server whose default source is a microphone that hears a 440 Hz tone: a source
 * over the monitor of a null sink into which a player writes the tone without end, with a short
 * latency so that the source delivers sound at once, as a microphone does. (The server's own sine
 * source delivers its data late and in bursts, so a recording of a few seconds caught none of it.)
 * Null when pulseaudio cannot start here.
 */
async function startSound() {
  const sound = await startSoundServer([
    'load-module module-null-sink sink_name=speaker',
    'load-module module-null-sink sink_name=room',
    'load-module module-remap-source master=room.monitor source_name=mic',
    'set-default-sink speaker',
    'set-default-source mic',
  ])
  if (!sound) return null
  const player = sound.run(
    'pacat',
    ['--playback', '--raw', '--device=room', '--latency-msec=20', `--rate=${RATE}`, '--channels=1', '--format=s16le'],
    { stdio: ['pipe', 'ignore', 'ignore'] },
  )
  const second = tone()
  const feed = () => {
    while (player.stdin.writable && player.stdin.write(second));
  }
  player.stdin.on('drain', feed)
  player.stdin.on('error', () => {})
  feed()
  return { env: sound.env, stop: () => (player.kill(), sound.stop()) }
}
const SHOTS = process.env.TOLVANY_E2E_SHOTS || ''
const PERSONA = '【角色名称】小美\n【角色目标】帮观众挑到合适的杯子\n【性格特征】热情开朗，耐心细致'

const rig = useDisplayAndDriver()
let peer

async function startPeer() {
  const certDir = mkdtempSync(join(tmpdir(), 'tolvany-e2e-ai-'))
  execFileSync('/bin/sh', [join(PEER, 'make_certs.sh'), certDir], { stdio: 'ignore' })
  const child = spawn(process.execPath, [join(PEER, 'server.js'), certDir], { stdio: ['pipe', 'pipe', 'inherit'] })
  const ports = await new Promise((resolve, reject) => {
    let buf = ''
    child.stdout.on('data', (d) => {
      buf += d
      if (buf.includes('\n')) resolve(JSON.parse(buf.split('\n')[0]))
    })
    child.on('exit', (c) => reject(new Error(`AI peer ended (${c})`)))
  })
  const control = async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${ports.control}${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    return r.json()
  }
  return {
    base: `http://127.0.0.1:${ports.http}`,
    control,
    stop() {
      child.stdin.end()
      child.kill()
      rmSync(certDir, { recursive: true, force: true })
    },
  }
}

before(async () => {
  peer = await startPeer()
})

after(() => peer?.stop())

function settings() {
  return {
    page: {
      live: {
        speech_base_url: peer.base,
        chat_url: `${peer.base}/compatible-mode/v1/chat/completions`,
      },
    },
    http: { chat_service_domain: '127.0.0.1', speech_service_domain: '127.0.0.1' },
  }
}

async function start(extraEnv = {}) {
  const home = makeHome(settings())
  const env = { ...home.env, ...extraEnv }
  if (process.env.TOLVANY_E2E_PAGE_DIR) env.TOLVANY_PAGE_DIR = process.env.TOLVANY_E2E_PAGE_DIR
  const s = await launch(rig.driver, env)
  await waitFor('the layout', () => s.browser.execute(() => !!document.querySelector('.layout')), 60000)
  return { s, home, browser: s.browser }
}

async function finish({ s, home }) {
  await endSession(s)
  const log = readFileSync(s.log, 'utf8')
  home.remove()
  assert.doesNotMatch(log, /pas panic|Segmentation fault|core dumped|Aborted|SIGSEGV/i, 'the program log shows a crash')
}

const go = goTo

const record = (browser) => browser.execute(() => JSON.parse(localStorage.getItem('liveConfig') || 'null'))
const text = (browser, sel) => browser.execute((s) => document.querySelector(s)?.textContent?.trim() ?? null, sel)
const visible = (browser, sel) =>
  browser.execute((s) => [...document.querySelectorAll(s)].some((e) => e.offsetParent !== null), sel)
async function clickText(browser, sel, label) {
  const ok = await browser.execute(
    (s, l) => {
      const el = [...document.querySelectorAll(s)].find((e) => e.offsetParent !== null && e.textContent.trim() === l)
      el?.click()
      return !!el
    },
    sel,
    label,
  )
  assert.ok(ok, `no ${sel} reading ${label}`)
}
async function click(browser, sel, index = 0) {
  const ok = await browser.execute(
    (s, i) => {
      const el = [...document.querySelectorAll(s)].filter((e) => e.offsetParent !== null)[i]
      el?.click()
      return !!el
    },
    sel,
    index,
  )
  assert.ok(ok, `nothing to click at ${sel}`)
}
async function fill(browser, sel, value) {
  const el = await browser.$(sel)
  await el.waitForDisplayed({ timeout: 30000 })
  // Vue's input model follows input events: empty the field through one first
  await browser.execute((e) => {
    e.value = ''
    e.dispatchEvent(new Event('input', { bubbles: true }))
  }, el)
  await el.addValue(value)
}
async function shot(browser, name) {
  if (!SHOTS) return
  mkdirSync(SHOTS, { recursive: true })
  // dialogs and message boxes fade in and out
  await sleep(900)
  await browser.saveScreenshot(join(SHOTS, `${name}.png`))
}
const toastSeen = (browser, t) =>
  waitFor(`the message "${t}"`, () => browser.execute((t) => [...document.querySelectorAll('.el-message')].some((m) => m.textContent.includes(t)), t))

test('a project with a persona from the chat peer, its anchor edited, then deleted; a voice uploaded and listed', async () => {
  await peer.control('POST', '/reset')
  await peer.control('POST', '/script', {
    rules: [
      {
        path: '/compatible-mode/v1/chat/completions',
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: PERSONA } }] }),
      },
    ],
  })
  const run = await start()
  const { browser } = run
  try {
    await go(browser, '/projects', '.my-projects')
    await click(browser, '.create-project')
    await waitFor('the project dialog', () => visible(browser, '.project-edit'))
    for (const [name, value] of Object.entries({
      name: '保温杯',
      price: '99元',
      specs: '500ml',
      sell: '买一送一',
      sellingPoint: '保温12小时',
      deliveryMethod: '48小时发货',
    })) {
      await fill(browser, `.project-edit [name="${name}"]`, value)
    }
    await clickText(browser, '.project-edit .el-tabs__item', '参考话术')
    await fill(browser, '.project-edit .reference-speech textarea', '[开场白]欢迎来到直播间\n[产品]这款保温杯很好用')
    await click(browser, '.project-edit .save-button')
    await toastSeen(browser, '项目创建成功')
    const created = await waitFor('the stored project', async () => (await record(browser))?.projects?.[0])
    assert.equal(created.project.name, '保温杯')
    assert.deepEqual(
      [created.anchor.name, created.anchor.context, created.anchor.characteristics],
      ['小美', '帮观众挑到合适的杯子', '热情开朗，耐心细致'],
    )
    const chat = (await peer.control('GET', '/requests')).filter((r) => r.path === '/compatible-mode/v1/chat/completions')
    assert.equal(chat.length, 1)
    assert.match(JSON.parse(chat[0].body).messages[0].content, /商品名称：保温杯#价格：99元/)

    // the live room makes it the current project
    await browser.execute(() => {
      const r = JSON.parse(localStorage.getItem('liveConfig'))
      r.project = { ...r.projects[0].project }
      r.anchor = { ...r.projects[0].anchor }
      localStorage.setItem('liveConfig', JSON.stringify(r))
    })

    await go(browser, '/anchors', '.anchors-page')
    await waitFor('the anchor row', async () => (await text(browser, '.anchor-table .el-table__body tr td')) === '小美')
    assert.equal(await text(browser, '.anchor-table .in-use'), '使用中')
    await click(browser, '.edit-anchor')
    await waitFor('the anchor dialog', () => visible(browser, '.anchor-edit'))
    await fill(browser, '.anchor-edit [name="name"]', '小雅')
    await click(browser, '.anchor-edit .save-button')
    await toastSeen(browser, '保存成功')
    const edited = await record(browser)
    assert.equal(edited.projects[0].anchor.name, '小雅')
    assert.equal(edited.anchor.name, '小雅')

    await go(browser, '/projects', '.my-projects')
    await click(browser, '.delete-project')
    await waitFor('the confirmation', () => visible(browser, '.el-message-box'))
    assert.equal(await text(browser, '.el-message-box__message'), '确定要删除项目: "保温杯"')
    await clickText(browser, '.el-message-box button', '确定')
    await waitFor('the deletion', async () => (await record(browser))?.projects?.length === 0)
    assert.equal((await record(browser)).project, null)

    // a cloned voice from a chosen file (the recorder test below records one)
    const sample = join(run.home.dir, 'sample.mp3')
    writeFileSync(sample, Buffer.from([0x49, 0x44, 0x33, 0x04, 0x00, 0x00, 0xff, 0xfb, 0x90, 0x00]))
    await go(browser, '/voiceClone', '.clone-voice-list')
    await click(browser, '.upload-new')
    await waitFor('the upload dialog', () => visible(browser, '.voice-uploader'))
    await fill(browser, '.voice-uploader [name="voiceName"]', '我的声音')
    await fill(browser, '.voice-uploader [name="referenceText"]', '你好，欢迎来到直播间')
    // the chooser's input is hidden behind its button; the driver types only into a shown one
    const chooser = await browser.$('.voice-uploader input[type="file"]')
    await browser.execute((e) => (e.style.display = 'block'), chooser)
    await chooser.setValue(sample)
    await waitFor('the upload button', () => browser.execute(() => !document.querySelector('.voice-uploader .submit-button').disabled))
    await click(browser, '.voice-uploader .submit-button')
    await toastSeen(browser, '音色已添加到选项列表')
    await waitFor('the listed voice', async () => (await text(browser, '.voice-table .el-table__body tr td')) === '我的声音')
    const stored = await browser.execute(() => JSON.parse(localStorage.getItem('customVoices')))
    assert.deepEqual(stored, [
      { value: 'speech:test-voice:0001', label: '我的声音', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '你好，欢迎来到直播间' },
    ])
    const uploads = (await peer.control('GET', '/requests')).filter((r) => r.path === '/v1/uploads/audio/voice')
    assert.equal(uploads.length, 1)
    assert.match(uploads[0].body, /name="customName"\r\n\r\naudio/)
  } finally {
    await finish(run)
  }
})

/** Where a file of each recording format (by subtype) shows its container, and the bytes there. */
const OGG = { at: 0, bytes: [...Buffer.from('OggS')] }
const SIGNATURES = { mp4: { at: 4, bytes: [...Buffer.from('ftyp')] }, webm: { at: 0, bytes: [0x1a, 0x45, 0xdf, 0xa3] }, ogg: OGG, opus: OGG }

test('the recorder in the web view: a held button records the microphone, the sample decodes and is uploaded', async (t) => {
  await peer.control('POST', '/reset')
  const sound = await startSound()
  t.diagnostic(sound ? 'sound server with a microphone hearing a 440 Hz tone' : 'no sound server')
  const run = await start(sound?.env ?? {})
  const { browser } = run
  try {
    const caps = await browser.execute(() => ({
      media: typeof navigator.mediaDevices?.getUserMedia === 'function',
      recorder: typeof MediaRecorder === 'function',
      formats: typeof MediaRecorder === 'function'
        ? ['audio/webm;codecs=opus', 'audio/opus;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm', 'audio/mp4'].filter((f) =>
            MediaRecorder.isTypeSupported(f),
          )
        : [],
    }))
    t.diagnostic(`web view recorder: ${JSON.stringify(caps)}`)
    assert.ok(caps.media && caps.recorder, 'the web view offers microphone capture and a media recorder')
    assert.notDeepEqual(caps.formats, [], 'the web view records in one of the formats')
    await go(browser, '/voiceClone', '.clone-voice-list')
    await click(browser, '.upload-new')
    await waitFor('the upload dialog', () => visible(browser, '.voice-uploader'))
    await fill(browser, '.voice-uploader [name="voiceName"]', '录音')
    await click(browser, '.voice-uploader .uploader-mode label', 1)
    const press = (type) =>
      browser.execute((type) => document.querySelector('.record-button').dispatchEvent(new MouseEvent(type, { bubbles: true })), type)
    await press('mousedown')
    if (!sound) {
      // no capture device: the recorder says so and stays idle
      await toastSeen(browser, '无法获取麦克风权限，请检查设置')
      await press('mouseup')
      assert.equal(await text(browser, '.record-button'), '按住说话')
      return
    }
    await waitFor('the recording', async () => (await text(browser, '.record-button')) === '松开结束')
    await sleep(3000)
    await press('mouseup')
    await waitFor('the end of the recording', async () => (await text(browser, '.record-button')) === '按住说话')
    await waitFor('the preview', () => visible(browser, '.voice-uploader .preview-audio'))
    await shot(browser, 'zh-CN-upload-recorded')
    // the preview plays: its time runs past a second of the 3 s hold
    const played = await browser.executeAsync((done) => {
      const a = document.querySelector('.voice-uploader .preview-audio')
      const end = Date.now() + 20000
      const look = () => (a.currentTime > 1 || Date.now() > end ? done({ time: a.currentTime, error: a.error?.message }) : setTimeout(look, 100))
      a.play().then(look, (e) => done({ error: String(e) }))
    })
    assert.ok(played.time > 1, `the preview plays (${JSON.stringify(played)})`)
    await browser.execute(() => document.querySelector('.voice-uploader .preview-audio').pause())

    await click(browser, '.voice-uploader .submit-button')
    await toastSeen(browser, '音色已添加到选项列表')
    await waitFor('the listed voice', async () => (await text(browser, '.voice-table .el-table__body tr td')) === '录音')
    const uploads = (await peer.control('GET', '/requests')).filter((r) => r.path === '/v1/uploads/audio/voice')
    assert.equal(uploads.length, 1)
    // the sample as the cloud peer got it: as a file part, or as a data address in "audio"
    const body = Buffer.from(uploads[0].body_base64, 'base64')
    const dataUrl = /name="audio"\r\n\r\ndata:[^,]*;base64,([A-Za-z0-9+/=]+)\r\n/.exec(body.toString('latin1'))
    const sent = dataUrl ? Buffer.from(dataUrl[1], 'base64') : fileParts(body).find((p) => p.filename?.startsWith('recorded_voice.'))?.data
    assert.ok(sent?.length, 'the upload carries the recorded sample')
    const sig = SIGNATURES[caps.formats[0].slice(caps.formats[0].indexOf('/') + 1).split(';')[0]]
    assert.deepEqual([...sent.subarray(sig.at, sig.at + sig.bytes.length)], sig.bytes, `a ${caps.formats[0]} file`)
    // what the web view decodes the uploaded sample to
    const decoded = await browser.executeAsync((b64, done) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
      const context = new AudioContext()
      context
        .decodeAudioData(bytes.buffer)
        .then((audio) => {
          let peak = 0
          for (const v of audio.getChannelData(0)) peak = Math.max(peak, Math.abs(v))
          done({ duration: audio.duration, peak })
        })
        .catch((e) => done({ error: String(e) }))
        .finally(() => context.close())
    }, sent.toString('base64'))
    assert.equal(decoded.error, undefined, `the sample decodes: ${decoded.error}`)
    t.diagnostic(`uploaded ${sent.length} bytes, ${decoded.duration.toFixed(2)} s, peak ${decoded.peak.toFixed(3)}`)
    // a 3 s hold; the web view may miss a little at the start and lose up to a second at the end
    assert.ok(decoded.duration > 0.9 && decoded.duration < 4, `the sample lasts about the hold (${decoded.duration} s)`)
    // the tone is at a quarter of full scale: a recording of silence would be near 0
    assert.ok(decoded.peak > 0.05, `the sample holds the microphone's sound (peak ${decoded.peak})`)
    assert.match(uploads[0].body, /name="customName"\r\n\r\naudio/)
  } finally {
    await finish(run)
    sound?.stop()
  }
})

/** The file parts of a multipart body: {filename, data}. */
function fileParts(body) {
  const text = body.toString('latin1')
  const boundary = /^--([^\r\n]+)\r\n/.exec(text)?.[1]
  if (!boundary) return []
  return text
    .split(`--${boundary}`)
    .map((part) => {
      const head = part.indexOf('\r\n\r\n')
      const filename = /filename="([^"]*)"/.exec(part.slice(0, head))?.[1]
      return filename === undefined ? null : { filename, data: Buffer.from(part.slice(head + 4, part.length - 2), 'latin1') }
    })
    .filter(Boolean)
}

for (const locale of ['zh-CN', 'zh-TW', 'en']) {
  test(`screenshots in ${locale}`, { skip: !SHOTS && 'TOLVANY_E2E_SHOTS not set' }, async () => {
    const run = await start()
    const { browser } = run
    try {
      await browser.execute((l) => {
        localStorage.setItem('locale', l)
        localStorage.setItem(
          'liveConfig',
          JSON.stringify({
            project: { name: '保温杯' },
            projects: [
              {
                project: { name: '保温杯', price: '99元', type: '1', referenceSpeech: '[开场白]欢迎' },
                anchor: { name: '小美', sex: 'female', language: 'zh-CN', voice: 'zh-CN-XiaoxiaoNeural', rate: 0, volume: 0 },
                audio: { savePath: '' },
              },
              {
                project: { name: '课程', price: '1元', type: '3' },
                anchor: { name: '阿强', sex: 'clone', voice: 'FunAudioLLM/CosyVoice2-0.5B:alex', rate: 10, volume: 0 },
                audio: { savePath: '' },
              },
            ],
          }),
        )
        localStorage.setItem(
          'customVoices',
          JSON.stringify([{ value: 'speech:test-voice:0001', label: '我的声音', sex: 'clone', language: 'zh-CN', type: '自定义音色', text: '你好，欢迎来到直播间' }]),
        )
      }, locale)
      await browser.refresh()
      await waitFor('the layout', () => browser.execute(() => !!document.querySelector('.layout')), 60000)
      await go(browser, '/projects', '.my-projects')
      await waitFor('the maximized window', () => browser.execute(() => window.innerWidth > 1200))
      await shot(browser, `${locale}-projects`)
      await click(browser, '.create-project')
      await waitFor('the project dialog', () => visible(browser, '.project-edit'))
      await browser.execute(() =>
        document.querySelectorAll('.project-edit input, .project-edit textarea').forEach((i) => i.dispatchEvent(new FocusEvent('blur'))),
      )
      await waitFor('the field messages', () => browser.execute(() => document.querySelectorAll('.project-edit .el-form-item__error').length === 6))
      await shot(browser, `${locale}-project-create`)
      await click(browser, '.project-edit .el-tabs__item', 1)
      await shot(browser, `${locale}-project-speech`)
      await click(browser, '.project-edit .cancel-button')
      await waitFor('the dialog to close', async () => !(await visible(browser, '.project-edit')))
      await click(browser, '.delete-project')
      await waitFor('the confirmation', () => visible(browser, '.el-message-box'))
      await shot(browser, `${locale}-project-delete`)
      await clickText(browser, '.el-message-box button', { 'zh-CN': '取消', 'zh-TW': '取消', en: 'Cancel' }[locale])
      await go(browser, '/anchors', '.anchors-page')
      await shot(browser, `${locale}-anchors`)
      await click(browser, '.edit-anchor')
      await waitFor('the anchor dialog', () => visible(browser, '.anchor-edit'))
      await shot(browser, `${locale}-anchor-edit`)
      // the voice names are shown in the page's language
      await click(browser, '.anchor-edit .anchor-voice .el-select__wrapper')
      const first = { 'zh-CN': '晓晓-清晰自然', 'zh-TW': '曉曉-清晰自然', en: 'Xiaoxiao-Clear and natural' }[locale]
      await waitFor(`the voice "${first}" in the open voice list`, () =>
        browser.execute((f) => [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.offsetParent !== null && e.textContent.trim() === f), first),
      )
      await shot(browser, `${locale}-anchor-voices`)
      await click(browser, '.anchor-edit .cancel-button')
      await go(browser, '/modelLibrary', '.model-library')
      await shot(browser, `${locale}-model`)
      await go(browser, '/voiceClone', '.clone-voice-list')
      await shot(browser, `${locale}-voices`)
      await click(browser, '.upload-new')
      await waitFor('the upload dialog', () => visible(browser, '.voice-uploader'))
      await shot(browser, `${locale}-upload`)
      await click(browser, '.voice-uploader .uploader-mode label', 1)
      await shot(browser, `${locale}-upload-record`)
      await click(browser, '.voice-uploader .cancel-button')
      await click(browser, '.try-voice')
      await waitFor('the generator', () => visible(browser, '.voice-generator'))
      await shot(browser, `${locale}-generator`)
      await click(browser, '.voice-generator .el-dialog__headerbtn')
      await click(browser, '.rename-voice')
      await waitFor('the rename dialog', () => visible(browser, '.rename-dialog'))
      await shot(browser, `${locale}-rename`)
    } finally {
      await finish(run)
    }
  })
}
