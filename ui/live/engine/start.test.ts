import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { audioBytes, createEngineRig, type EngineRig, engineWith, scriptOf } from '../testing/engineFakes'
import { act, settle } from '../testing/engineTimers'

const DAY = '/root/好物/2026-12-30/'

const setup = (script = scriptOf(6), over: Parameters<typeof createEngineRig>[0] = {}) => engineWith(script, over)



beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 11, 30, 10, 0, 0) })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('start and initial generation', () => {
  it('writes 0.mp3 to 5.mp3 with their index entries, starts the three timers and plays the first line', async () => {
    const { rig, engine } = setup()
    await act(engine.toggleLiveStreaming(), 200)
    const names = rig.disk.children(DAY).files.filter((n) => n.endsWith('.mp3')).sort()
    expect(names).toEqual(['0.mp3', '1.mp3', '2.mp3', '3.mp3', '4.mp3', '5.mp3'])
    const index = rig.disk.index(DAY)
    expect(Object.keys(index)).toEqual(names)
    expect(index['2.mp3']).toEqual({ text: '句子2', type: '类别2' })
    expect(engine.state.isLive).toBe(true)
    expect(engine.state.initProgress).toBe(100)
    expect(engine.state.initDialogVisible).toBe(false)
    // duration 1 s, interaction (1 s on a fresh page), queue check 5 s, cache clean-up 30 min
    expect(rig.intervals().sort((a, b) => a - b)).toEqual([1000, 1000, 5000, 30 * 60 * 1000])
    expect(rig.player.started[0]).toBe(DAY + '0.mp3')
    expect(rig.events).toEqual([['live-streaming-status', true]])
    expect(rig.messages).toContainEqual({ kind: 'success', text: 'halvern.message.startLive' })
  })

  it('a failed entry keeps its number for the next one; the progress still reaches 100', async () => {
    const { rig, engine } = setup()
    rig.synthFails = (text) => text === '句子2'
    await act(engine.toggleLiveStreaming(), 200)
    expect(Object.keys(rig.disk.index(DAY))).toEqual(['0.mp3', '1.mp3', '2.mp3', '3.mp3', '4.mp3'])
    expect(rig.disk.index(DAY)['2.mp3'].text).toBe('句子3')
    expect(engine.state.initProgress).toBe(100)
    expect(rig.messages.filter((m) => m.text === 'halvern.message.generateAudioFail')).toHaveLength(1)
  })

  it('text before the first category line is never spoken', async () => {
    const { rig, engine } = setup('开场前的话\n[开场白]\n大家好')
    await act(engine.toggleLiveStreaming(), 500)
    expect(rig.synth.map((s) => s.text)).toEqual(['大家好'])
  })

  it('numbers from the files on disk even when the search for earlier audio failed', async () => {
    const { rig, engine } = setup()
    for (const n of [0, 1, 2]) rig.disk.put(`${DAY}${n}.mp3`, audioBytes(1000, `old ${n}`))
    let first = true
    rig.disk.failing = (op) => {
      if (op !== 'listAudioFiles' || !first) return false
      first = false
      return true
    }
    await act(engine.toggleLiveStreaming(), 500)
    expect(rig.synth.map((s) => s.path)).toEqual([3, 4, 5, 6, 7, 8].map((n) => `${DAY}${n}.mp3`))
    expect(new TextDecoder().decode(rig.disk.get(`${DAY}0.mp3`) as Uint8Array)).toBe('audio:1000:old 0')
  })

  it('without a stored token opens the login dialog and changes nothing else', async () => {
    const { rig, engine } = setup(scriptOf(6), { signedIn: false })
    await act(engine.toggleLiveStreaming(), 200)
    expect(rig.loginOpened).toBe(1)
    expect(rig.synth).toHaveLength(0)
    expect(rig.disk.dirs.has('/root')).toBe(false)
    expect(engine.state.isLive).toBe(false)
  })

  it.each([
    ['confirm', 1, []],
    ['cancel', 0, ['script']],
    ['close', 0, []],
  ] as const)('a blank script asks for the demo: %s', async (answer, lives, tabs) => {
    const { rig, engine } = setup('')
    rig.confirmAnswers.push(answer)
    await act(engine.toggleLiveStreaming(), 200)
    expect(rig.confirms[0].confirmText).toBe('halvern.guide.oneClickDemo')
    expect(rig.settingsOpened).toEqual(tabs)
    expect(rig.events.filter(([, on]) => on === true)).toHaveLength(lives)
    if (lives) expect(rig.synth.map((s) => s.text)).toEqual([0, 1, 2, 3, 4, 5].map((i) => `示例${i}`))
  })

  it('an empty project name puts the files in the audio root and numbers from its files', async () => {
    const { rig, engine } = setup(scriptOf(2))
    rig.inputs.project.name = ''
    rig.disk.put('/root/7.mp3', audioBytes(1000, 'old'))
    rig.disk.failing = (op) => op === 'listDirectories'
    await act(engine.toggleLiveStreaming(), 500)
    expect(rig.synth.map((s) => s.path)).toEqual(['/root/8.mp3', '/root/9.mp3'])
  })
})

describe('earlier audio', () => {
  function seed(rig: EngineRig) {
    const day = (d: string) => `/root/好物/${d}/`
    rig.disk.put(day('2024-05-01') + '0.mp3', audioBytes(1000, 'old'))
    rig.disk.put(day('2024-05-01') + 'audio_mapping.json', JSON.stringify({ '0.mp3': { text: '同一句', type: 'A' } }))
    rig.disk.put(day('2024-05-03') + '0.mp3', audioBytes(1000, 'new'))
    rig.disk.put(day('2024-05-03') + '1.mp3', audioBytes(1000, 'new1'))
    rig.disk.put(day('2024-05-03') + 'priority_1_0.mp3', audioBytes(1000, 'reply'))
    rig.disk.put(
      day('2024-05-03') + 'audio_mapping.json',
      JSON.stringify({ '0.mp3': { text: '同一句', type: 'A' }, '1.mp3': { text: '另一句', type: 'B' } }),
    )
    rig.disk.put(DAY + 'priority_2_0.mp3', audioBytes(1000, 'today reply'))
    rig.disk.put('/root/好物/2024-05-03/priority_9_1.mp3', audioBytes(1000, 'reply2'))
  }

  it('offers the newest day of each text, never a reply file; "continue" removes today\'s reply files only', async () => {
    const { rig, engine } = setup()
    seed(rig)
    await act(engine.toggleLiveStreaming(), 200)
    expect(engine.state.existingAudioDialogVisible).toBe(true)
    expect(engine.state.existingAudio.audioQueue.map((i) => i.path)).toEqual([
      '/root/好物/2024-05-03/0.mp3',
      '/root/好物/2024-05-03/1.mp3',
    ])
    expect(engine.state.existingAudio.audioCount).toBe(2)
    await act(engine.onExistingAudioChoice('continue'), 100)
    expect(rig.disk.has(DAY + 'priority_2_0.mp3')).toBe(false)
    expect(rig.disk.has('/root/好物/2024-05-03/priority_9_1.mp3')).toBe(true)
    expect(rig.player.started).toEqual(['new'])
    expect(rig.synth).toHaveLength(0)
  })

  it('closing the dialog without a choice starts nothing and leaves no timer running', async () => {
    const { rig, engine } = setup()
    seed(rig)
    await act(engine.toggleLiveStreaming(), 200)
    engine.closeExistingAudioDialog()
    await settle(10000)
    expect(engine.state.isLive).toBe(false)
    expect(rig.player.started).toEqual([])
    expect(vi.getTimerCount()).toBe(0)
  })

  it('the random pick of an empty queue never takes a reply file', async () => {
    const { rig, engine } = setup()
    seed(rig)
    await act(engine.toggleLiveStreaming(), 200)
    await act(engine.onDeduplicationComplete([]), 60 * 1000)
    expect(rig.player.started.length).toBeGreaterThan(3)
    expect(rig.player.started.filter((t) => t.includes('reply'))).toEqual([])
  })

  it('"regenerate" deletes the project folder and numbers from 0', async () => {
    const { rig, engine } = setup()
    seed(rig)
    await act(engine.toggleLiveStreaming(), 200)
    await act(engine.onExistingAudioChoice('regenerate'), 200)
    expect(rig.disk.children('/root/好物').dirs).toEqual(['2026-12-30'])
    expect(Object.keys(rig.disk.index(DAY))).toEqual(['0.mp3', '1.mp3', '2.mp3', '3.mp3', '4.mp3', '5.mp3'])
  })
})

describe('deleting the project files', () => {
  it('an empty project name deletes nothing and shows the failure', async () => {
    const { rig, engine } = setup()
    rig.inputs.project.name = ''
    rig.disk.put('/root/x/0.mp3', audioBytes(1, 'x'))
    engine.state.playHistory.push({ type: 'a', text: 'b' })
    expect(await act(engine.deleteProjectFiles())).toBe(false)
    expect(rig.disk.calls.deleteDirectory).toBeUndefined()
    expect(rig.disk.has('/root/x/0.mp3')).toBe(true)
    expect(rig.messages).toEqual([{ kind: 'error', text: 'halvern.message.deleteProjectFilesFail' }])
    expect(engine.state.playHistory).toHaveLength(1)
  })

  it('confirmed: the project folder goes with the play history; cancelled: nothing', async () => {
    const { rig, engine } = setup()
    rig.disk.put('/root/好物/2026-12-30/0.mp3', audioBytes(1, 'x'))
    rig.disk.put('/root/other/0.mp3', audioBytes(1, 'y'))
    engine.state.playHistory.push({ type: 'a', text: 'b' })
    rig.confirmAnswers.push('cancel')
    expect(await engine.deleteProjectFiles()).toBe(false)
    expect(rig.disk.has('/root/好物/2026-12-30/0.mp3')).toBe(true)
    expect(await engine.deleteProjectFiles()).toBe(true)
    expect(rig.confirms[1].message).toBe('halvern.message.deleteProjectFilesConfirm (好物)')
    expect(rig.disk.has('/root/好物/2026-12-30/0.mp3')).toBe(false)
    expect(rig.disk.has('/root/other/0.mp3')).toBe(true)
    expect(engine.state.playHistory).toEqual([])
  })
})
