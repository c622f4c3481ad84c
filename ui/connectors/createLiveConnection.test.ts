import { describe, expect, it } from 'vitest'
import { createLiveConnection, isTiktokUrl } from './createLiveConnection'
import { LiveRoomConnection } from './douyin/LiveRoomConnection'
import { TiktokCdpConnection } from './tiktok/TiktokCdpConnection'
import { fakeDouyin, roomBoxes } from './testing/fakes'
import { fakeTiktok } from './testing/tiktokFakes'

describe('createLiveConnection', () => {
  const make = (address: string) => {
    const d = fakeDouyin()
    const tk = fakeTiktok(() => 'ws://127.0.0.1:9/devtools/page/X')
    const b = roomBoxes()
    const ports = { douyin: d.ports, tiktok: tk.ports, tiktokDomain: 'tiktok.com' }
    return { d, tk, c: createLiveConnection(address, b.liveInfo, b.messageList, b.checkList, b.diamond, ports) }
  }

  it.each([
    ['https://www.tiktok.com/@user/live', true],
    ['HTTPS://WWW.TIKTOK.COM/@USER/LIVE', true],
    ['https://live.douyin.com/123', false],
    ['https://example.com/room', false],
    ['', false],
  ])('%j selects TikTok: %s', (address, tiktok) => {
    expect(isTiktokUrl(address, 'tiktok.com')).toBe(tiktok)
    const { c } = make(address)
    expect(c).toBeInstanceOf(tiktok ? TiktokCdpConnection : LiveRoomConnection)
  })

  it('the TikTok connector works on its own ports: the proxy check comes first', async () => {
    const { d, tk, c } = make('https://www.TikTok.com/@user/live')
    tk.setProxy(null)
    await c.startListen(' https://www.TikTok.com/@user/live ')
    expect(tk.toasts).toEqual([{ kind: 'warning', text: 'TikTok 需要代理访问，请先配置代理' }])
    expect(tk.calls).toEqual([])
    expect(d.calls).toEqual([])
  })
})
