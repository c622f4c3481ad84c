// The muted live player in the live-room page's stream player element: a video element driven by
// hls.js (HLS), mpegts.js (FLV) or the element itself (MP4). The engines are loaded on first use.

export type StreamKind = 'hls' | 'flv' | 'mp4' | null

/** Kind by the address text: ".m3u8", else ".flv", else ".mp4", else none. */
export function streamKind(url: string): StreamKind {
  if (url.includes('.m3u8')) return 'hls'
  if (url.includes('.flv')) return 'flv'
  if (url.includes('.mp4')) return 'mp4'
  return null
}

export interface PlayerEvents {
  /** the engine is playing (HLS manifest parsed, FLV loading complete, MP4 at once) */
  engineOk(): void
  /** the engine failed, with its reason */
  engineFail(reason: string): void
  /** the video element reported an error */
  widgetError(reason: string): void
  /** the video element has data */
  loadedData(): void
}

export interface PlayerHandle {
  destroy(): void
}

export type PlayerPort = (kind: StreamKind, url: string, events: PlayerEvents) => PlayerHandle

export interface PlayerOptions {
  /** options of the HLS engine (request hooks, for example) */
  hlsConfig?: Record<string, unknown>
  /** options of the FLV engine */
  flvConfig?: Record<string, unknown>
  /** fail only on HLS errors the engine calls fatal */
  fatalHlsErrorsOnly?: boolean
}

/** Id of the live-room page's stream player element. */
export const STREAM_PLAYER_ELEMENT_ID = 'livePlayer'

export function videoPlayer(kind: StreamKind, url: string, events: PlayerEvents, options: PlayerOptions = {}): PlayerHandle {
  let destroyed = false
  let hls: { destroy(): void } | null = null
  let flv: { unload(): void; detachMediaElement(): void; destroy(): void } | null = null
  const video = document.createElement('video')
  video.muted = true
  video.volume = 0
  video.autoplay = true
  video.playsInline = true
  video.style.width = '100%'
  video.style.height = '100%'
  video.addEventListener('error', () => events.widgetError('video element error'))
  video.addEventListener('loadeddata', () => events.loadedData())
  document.getElementById(STREAM_PLAYER_ELEMENT_ID)?.replaceChildren(video)

  if (kind === 'hls') {
    void import('hls.js').then(({ default: Hls }) => {
      if (destroyed) return
      const h = new Hls(options.hlsConfig)
      hls = h
      h.on(Hls.Events.ERROR, (_event, data) => {
        if (!options.fatalHlsErrorsOnly || data?.fatal) events.engineFail('HLS 播放失败')
      })
      h.on(Hls.Events.MANIFEST_PARSED, () => events.engineOk())
      h.loadSource(url)
      h.attachMedia(video)
    }, () => events.engineFail('HLS 播放失败'))
  } else if (kind === 'flv') {
    void import('mpegts.js').then(({ default: mpegts }) => {
      if (destroyed) return
      const p = mpegts.createPlayer({ type: 'flv', url, isLive: true }, options.flvConfig)
      flv = p
      p.on(mpegts.Events.ERROR, () => events.engineFail('FLV 播放失败'))
      p.on(mpegts.Events.LOADING_COMPLETE, () => events.engineOk())
      p.attachMediaElement(video)
      p.load()
    }, () => events.engineFail('FLV 播放失败'))
  } else if (kind === 'mp4') {
    video.src = url
    queueMicrotask(() => events.engineOk())
  } else {
    video.src = url
  }

  return {
    destroy() {
      destroyed = true
      if (flv) {
        flv.unload()
        flv.detachMediaElement()
        flv.destroy()
        flv = null
      }
      hls?.destroy()
      hls = null
      video.removeAttribute('src')
      video.remove()
    },
  }
}
