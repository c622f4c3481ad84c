// Picks the connector for a room address: TikTok when the address holds the TikTok site's domain
// (any letter case), Douyin otherwise.
import type { Box, LiveInfo, LiveMessage } from './messageItems'
import { LiveRoomConnection, type DouyinPorts } from './douyin/LiveRoomConnection'

export interface ConnectionPorts {
  douyin: DouyinPorts
  /** the TikTok site's domain (a setting) */
  tiktokDomain: string
}

export function isTiktokUrl(text: string, domain: string): boolean {
  return domain !== '' && text.toLowerCase().includes(domain.toLowerCase())
}

/**
 * Stands in for the TikTok connector until browser control exists: every connect fails the way
 * that connector fails when it cannot open a browser.
 */
export class TiktokUnavailableConnection {
  lastInputUrl = ''
  manualDisconnect = false

  constructor(
    readonly liveInfo: Box<LiveInfo>,
    readonly messageList: Box<LiveMessage[]>,
    readonly checkList: Box<string[]>,
    private readonly ports: Pick<DouyinPorts, 'toast' | 't' | 'storage'>,
  ) {}

  async startListen(address: string): Promise<void> {
    this.lastInputUrl = (address ?? '').trim()
    if (!this.lastInputUrl) return
    try {
      this.ports.storage.setItem('url', encodeURIComponent(this.lastInputUrl))
    } catch {
      // ignored, as for Douyin
    }
    this.ports.toast.error(this.ports.t('tiktok.browserOpenFailed'))
  }

  cleanup(): void {
    this.manualDisconnect = true
  }
}

export type LiveConnection = LiveRoomConnection | TiktokUnavailableConnection

export function createLiveConnection(
  address: string,
  liveInfo: Box<LiveInfo>,
  messageList: Box<LiveMessage[]>,
  checkList: Box<string[]>,
  diamond: Box<number>,
  ports: ConnectionPorts,
): LiveConnection {
  if (isTiktokUrl(address, ports.tiktokDomain))
    return new TiktokUnavailableConnection(liveInfo, messageList, checkList, ports.douyin)
  return new LiveRoomConnection(liveInfo, messageList, checkList, diamond, ports.douyin)
}
