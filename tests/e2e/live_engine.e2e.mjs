// One live in the real program: the engine on its own ports (file commands, audio store, the chat
// and read-aloud peers, the web view's audio element) plays into a PulseAudio null sink that is
// the default output. The page is the smallest one over the engine (fixtures/live-engine), built
// here from the page's own sources.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { useDisplayAndDriver, launch, endSession, makeHome, sleep, waitFor, startSoundServer, peakOf } from './harness.mjs'
import { buildLivePage, liveSettings, startChatPeer, startReadAloudPeer, wav } from './live_peers.mjs'

const x = useDisplayAndDriver()
let pageDir, chat, speech

before(async () => {
  ;[pageDir, chat, speech] = await Promise.all([buildLivePage(), startChatPeer(), startReadAloudPeer()])
})
after(() => {
  chat?.stop()
  speech?.stop()
  if (pageDir) rmSync(pageDir, { recursive: true, force: true })
})

const two = (n) => String(n).padStart(2, '0')
const today = () => {
  const d = new Date()
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

/** Names, sizes and times of a folder's files, and its index text. */
function snapshot(folder) {
  const files = readdirSync(folder).sort()
  return files.map((n) => `${n}:${statSync(join(folder, n)).size}:${statSync(join(folder, n)).mtimeMs}`).join('\n') +
    '\n' + (existsSync(join(folder, 'audio_mapping.json')) ? readFileSync(join(folder, 'audio_mapping.json'), 'utf8') : '')
}

test('a live plays through the web view into the default output, answers a message and stops dead', async (t) => {
  const sound = await startSoundServer(['load-module module-null-sink sink_name=speaker', 'set-default-sink speaker'])
  if (!sound) return t.skip('pulseaudio cannot start here')
  const home = makeHome(liveSettings(chat, speech))
  const root = join(home.dir, 'LiveResource')
  const s = await launch(x.driver, { ...home.env, ...sound.env, TOLVANY_PAGE_DIR: pageDir, SSL_CERT_FILE: speech.ca })
  const { browser } = s
  const state = () => browser.execute(() => {
    const st = window.__live.engine.state
    return { isLive: st.isLive, initProgress: st.initProgress, current: st.currentPlayingText, queue: st.audioQueue.length, replies: st.priorityAudioQueue.length, history: st.playHistory.map((h) => h.type + '|' + h.text), messages: window.__live.messages }
  })
  try {
    await waitFor('the page', () => browser.execute(() => !!window.__live), 60000)
    // the texts that start playing, in order
    await browser.execute((root) => {
      window.__live.inputs.audioRoot = root
      window.__started = []
      setInterval(() => {
        const c = window.__live.engine.state.currentPlayingText
        if (c && window.__started[window.__started.length - 1] !== c) window.__started.push(c)
      }, 20)
      void window.__live.engine.toggleLiveStreaming()
    }, root)

    // the demo fill names the project; the initial generation writes 0.mp3 to 5.mp3 and their entries
    await waitFor('the first line playing', async () => (await state()).current, 120000)
    const project = await browser.execute(() => window.__live.inputs.project.name)
    const day = join(root, project, today())
    const index = JSON.parse(readFileSync(join(day, 'audio_mapping.json'), 'utf8'))
    for (const n of [0, 1, 2, 3, 4, 5]) {
      assert.ok(statSync(join(day, `${n}.mp3`)).size > 1000, `${n}.mp3 holds the peer's mp3`)
      assert.ok(index[`${n}.mp3`]?.text, `${n}.mp3 is in the index`)
    }
    assert.ok(speech.requests() >= 6)

    // the sink hears it
    const playing = peakOf(await sound.record('speaker.monitor', 2500))
    t.diagnostic(`sink peak while playing ${playing.toFixed(3)}`)
    assert.ok(playing > 0.02, `the sink is not silent while the live plays (peak ${playing})`)

    // the refill asks the chat peer and goes on numbering
    await waitFor('a refill file', () => existsSync(join(day, '6.mp3')), 60000)
    const asked = (await chat.requests()).filter((r) => r.path === '/compatible-mode/v1/chat/completions')
    assert.ok(asked.length > 0, 'the refill sent its requests')
    assert.ok(JSON.parse(readFileSync(join(day, 'audio_mapping.json'), 'utf8'))['6.mp3'], '6.mp3 is indexed')

    // a test message brings one reply, which plays before the next script item
    const before = (await browser.execute(() => window.__started.slice()))
    await browser.execute(() => {
      window.__live.inputs.messages.push({ type: 'chat', id: String(Date.now()), name: '[系统]小王', msg: '这个杯子好用吗', time: Date.now() })
    })
    await waitFor('the reply playing', async () => (await browser.execute(() => window.__started.slice())).some((x) => x.includes('这个杯子好用吗')), 60000)
    const after = (await browser.execute(() => window.__started.slice())).slice(before.length)
    const at = after.findIndex((x) => x.includes('这个杯子好用吗'))
    assert.ok(at <= 1, `the reply plays at the latest after the item playing when it came: ${JSON.stringify(after)}`)
    assert.equal(after.filter((x) => x.includes('这个杯子好用吗')).length, 1, 'one reply')

    // stop: silence, no traffic, files as they were
    await browser.execute(() => void window.__live.engine.toggleLiveStreaming())
    await waitFor('the stop', async () => !(await state()).isLive, 10000)
    await sleep(1000)
    const files = snapshot(day)
    const chats = (await chat.requests()).length
    const syntheses = speech.requests()
    const quiet = peakOf(await sound.record('speaker.monitor', 3000))
    t.diagnostic(`sink peak after the stop ${quiet.toFixed(5)}`)
    assert.ok(quiet < 0.001, `the sink is silent after the stop (peak ${quiet})`)
    await sleep(12000)
    assert.equal((await chat.requests()).length, chats, 'no chat request after the stop')
    assert.equal(speech.requests(), syntheses, 'no synthesis after the stop')
    assert.equal(snapshot(day), files, 'the script files and the index are untouched')
    assert.deepEqual(readdirSync(day).filter((n) => n.startsWith('priority_')), [], 'no reply file is left')

    // a WAV stored under an ".mp3" name (what the GPT-SoVITS path writes) plays in the web view
    const wavPath = join(day, '..', 'wav-under-mp3-name.mp3')
    writeFileSync(wavPath, wav(1.5))
    const recording = sound.record('speaker.monitor', 2500)
    const outcome = await browser.executeAsync((p, done) => void window.__live.playFile(p).then(done), wavPath)
    const heard = peakOf(await recording)
    t.diagnostic(`WAV under an .mp3 name: ${outcome}, sink peak ${heard.toFixed(3)}`)
    assert.match(outcome, /^ended after 1\.[45]/)
    assert.ok(heard > 0.1, `the WAV is heard on the sink (peak ${heard})`)
  } finally {
    await endSession(s)
    home.remove()
    sound.stop()
  }
})
