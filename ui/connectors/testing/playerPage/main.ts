// A test page for the end-to-end tests: the live-room page's stream player element alone, filled
// by the TikTok connector's own player port (the active proxy's hooks included), in the real web view.
import { emit } from '@/host'
import { tiktokPorts } from '../../ports'
import { streamKind, type PlayerHandle } from '../../player'

let player: PlayerHandle | null = null
const events: string[] = []

function play(url: string) {
  player?.destroy()
  events.length = 0
  player = tiktokPorts().player(streamKind(url), url, {
    engineOk: () => events.push('engineOk'),
    engineFail: (reason) => events.push(`engineFail ${reason}`),
    widgetError: (reason) => events.push(`widgetError ${reason}`),
    loadedData: () => events.push('loadedData'),
  })
}

function stop() {
  player?.destroy()
  player = null
}

Object.assign(window, { playerTest: { play, stop, events } })
setTimeout(() => void emit('frontend-ready').catch(() => {}), 500)
