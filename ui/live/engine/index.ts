// The live engine: `createLiveEngine(ports)` gives the state the live-room page shows and the
// controls it calls; `createSynthesizer` is the speech dispatch the engine's `synthesize` port
// is usually bound to. The program's ports and `useLiveEngine` are in ./host.ts.
export * from './types'
export { createLiveEngine, initCaptionKey, LIVE_STATUS_EVENT } from './engine'
export { splitDisplayText, MAIN_CONTENT_INTERVAL } from './playback'
export { createSynthesizer, SYNTHESIS_FAILED, percentText, cloudOptions, type SpeechPorts } from './synthesis'
