// Picks the connector for a room address: TikTok when the address holds the TikTok site's domain
// (any letter case), Douyin otherwise.
import type { Box, LiveInfo, LiveMessage } from './messageItems'
import { LiveRoomConnection, type DouyinPorts } from './douyin/LiveRoomConnection'
import { TiktokCdpConnection, type TiktokPorts } from './tiktok/TiktokCdpConnection'

export interface ConnectionPorts {
  douyin: DouyinPorts
  tiktok: TiktokPorts
  /** the TikTok site's domain (a setting) */
  tiktokDomain: string
}

export function isTiktokUrl(text: string, domain: string): boolean {
  return domain !== '' && text.toLowerCase().includes(domain.toLowerCase())
}

export type LiveConnection = LiveRoomConnection | TiktokCdpConnection

export function createLiveConnection(
  address: string,
  liveInfo: Box<LiveInfo>,
  messageList: Box<LiveMessage[]>,
  checkList: Box<string[]>,
  diamond: Box<number>,
  ports: ConnectionPorts,
): LiveConnection {
  if (isTiktokUrl(address, ports.tiktokDomain))
    return new TiktokCdpConnection(liveInfo, messageList, checkList, ports.tiktok)
  return new LiveRoomConnection(liveInfo, messageList, checkList, diamond, ports.douyin)
}
