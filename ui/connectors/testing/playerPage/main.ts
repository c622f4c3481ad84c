// A test page for the end-to-end tests: the live-room page's stream player element alone, filled
// by the TikTok connector's own player port (the active proxy's hooks included), in the real web view.
// `carry` reads a stream through the proxy with the FLV player's loader, as the player drives it,
// and gives the time it took (for the benchmark).
import { emit } from '@/host'
import { tiktokPorts } from '../../ports'
import { streamKind, type PlayerHandle } from '../../player'
import { carriedFlvLoader } from '@/proxy/carriedFlvLoader'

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

/** Reads `bytes` of `url` through `proxyPort` with the FLV loader; resolves with {ms, bytes}. */
function carry(url: string, proxyPort: number, bytes: number): Promise<{ ms: number; bytes: number }> {
  const Loader = carriedFlvLoader(proxyPort)
  const loader = new Loader(null, {})
  return new Promise((resolve, reject) => {
    let got = 0
    const t0 = performance.now()
    loader.onDataArrival = (chunk: ArrayBuffer) => {
      got += chunk.byteLength
      if (got >= bytes) {
        const ms = performance.now() - t0
        loader.destroy()
        resolve({ ms, bytes: got })
      }
    }
    loader.onError = (kind: string, info: { msg: string }) => reject(new Error(`${kind} ${info.msg}`))
    loader.onComplete = () => reject(new Error(`the stream ended after ${got} bytes`))
    loader.open({ url }, { from: 0, to: -1 })
  })
}

Object.assign(window, { playerTest: { play, stop, events, carry } })
setTimeout(() => void emit('frontend-ready').catch(() => {}), 500)
