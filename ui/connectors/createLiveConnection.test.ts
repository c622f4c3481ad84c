import { describe, expect, it } from 'vitest'
import { createLiveConnection, isTiktokUrl, TiktokUnavailableConnection } from './createLiveConnection'
import { LiveRoomConnection } from './douyin/LiveRoomConnection'
import { fakeDouyin, roomBoxes } from './testing/fakes'

describe('createLiveConnection', () => {
  const make = (address: string) => {
    const f = fakeDouyin()
    const b = roomBoxes()
    return { f, c: createLiveConnection(address, b.liveInfo, b.messageList, b.checkList, b.diamond, { douyin: f.ports, tiktokDomain: 'tiktok.com' }) }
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
    expect(c).toBeInstanceOf(tiktok ? TiktokUnavailableConnection : LiveRoomConnection)
  })

  it('a TikTok address fails the way the TikTok connector does without a browser', async () => {
    const { f, c } = make('https://www.TikTok.com/@user/live')
    await c.startListen(' https://www.TikTok.com/@user/live ')
    expect(f.toasts).toEqual([{ kind: 'error', text: '自动打开浏览器失败，请手动点击"打开浏览器"按钮' }])
    expect(f.calls).toEqual([])
    expect(f.stored.url).toBe(encodeURIComponent('https://www.TikTok.com/@user/live'))
  })
})
