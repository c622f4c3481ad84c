// The connectors' ports in the program: commands and the websocket extension through the host,
// the signing frame, the page's websocket, the video player, the widget set's toasts and the
// message tables.
import { ElMessage } from 'element-plus'
import { invoke, pageSettings } from '@/host'
import { connect } from '@/host/websocket'
import { t } from '@/base/i18n'
import { signingReplacementCode } from '@/base/signing'
import type { DouyinPorts } from './douyin/LiveRoomConnection'
import { browserTimers } from './douyin/SocketCli'
import { createFrameSigner, openSignerIframe, signatureInput, stubDigest } from './douyin/signature'
import type { ConnectionPorts } from './createLiveConnection'
import { scrollLiveMsgToBottom } from './messageItems'
import { videoPlayer } from './player'
import { Logo } from '@/base/images'
import { ProxyService } from '@/proxy/ProxyService'
import { ProxyConfigHelper } from '@/proxy/ProxyConfigHelper'
import type { TiktokPorts } from './tiktok/TiktokCdpConnection'

declare global {
  interface Window {
    creatSignature?: (roomId: string, uniqueId: string) => Promise<string>
  }
}

export interface ConnectorSettings {
  /** the push channel's host (and port) */
  douyin_push_host: string
  /** the TikTok site's domain, as found in room addresses */
  tiktok_domain: string
  /** the Douyin site's domain, as found in room addresses */
  douyin_domain: string
}

export async function connectorSettings(): Promise<ConnectorSettings> {
  const s = (await pageSettings())?.connectors ?? {}
  const text = (v: unknown, d: string) => (typeof v === 'string' && v ? v : d)
  return {
    douyin_push_host: text(s.douyin_push_host, 'webcast5-ws-web-lf.douyin.com'),
    tiktok_domain: text(s.tiktok_domain, 'tiktok.com'),
    douyin_domain: text(s.douyin_domain, 'douyin.com'),
  }
}

let signer: ((stub: string) => Promise<string>) | null = null

/** The push address's signature; also set on the window as `creatSignature`. */
export function creatSignature(roomId: string, uniqueId: string): Promise<string> {
  signer ??= createFrameSigner({
    openFrame: () => openSignerIframe(),
    replacementCode: () => signingReplacementCode(),
    timers: browserTimers,
  })
  return signer(stubDigest(signatureInput(roomId, uniqueId)))
}

export function douyinPorts(): DouyinPorts {
  window.creatSignature = creatSignature
  return {
    invoke,
    connect,
    sign: creatSignature,
    player: videoPlayer,
    toast: { success: (text) => void ElMessage.success(text), error: (text) => void ElMessage.error(text) },
    t,
    timers: browserTimers,
    now: () => Date.now(),
    storage: { setItem: (k, v) => localStorage.setItem(k, v) },
    onOnline,
    scrollToBottom: scrollLiveMsgToBottom,
    pushHost: async () => (await connectorSettings()).douyin_push_host,
  }
}

const onOnline = (fn: () => void) => {
  window.addEventListener('online', fn)
  return () => window.removeEventListener('online', fn)
}

export function tiktokPorts(): TiktokPorts {
  return {
    invoke,
    // the page's own websocket: the browser's DevTools port sees the program's page as its origin
    openSocket: (url) => new WebSocket(url),
    activeProxy: () => ProxyService.getActiveProxy(),
    player: (kind, url, events) => {
      const proxy = ProxyConfigHelper.getActiveProxyConfig()
      return videoPlayer(kind, url, events, {
        hlsConfig: { ...ProxyConfigHelper.createHlsProxyConfig(proxy) },
        flvConfig: { ...ProxyConfigHelper.createFlvProxyConfig(proxy) },
        fatalHlsErrorsOnly: true,
      })
    },
    toast: {
      success: (text) => void ElMessage.success(text),
      error: (text) => void ElMessage.error(text),
      warning: (text) => void ElMessage.warning(text),
    },
    notice: (text) => ElMessage({ type: 'success', message: text, duration: 0, showClose: false }),
    t,
    timers: browserTimers,
    now: () => Date.now(),
    storage: { setItem: (k, v) => localStorage.setItem(k, v) },
    onOnline,
    scrollToBottom: scrollLiveMsgToBottom,
    logo: Logo,
  }
}

/** What `createLiveConnection` needs in the program. */
export async function connectionPorts(): Promise<ConnectionPorts> {
  return { douyin: douyinPorts(), tiktok: tiktokPorts(), tiktokDomain: (await connectorSettings()).tiktok_domain }
}
