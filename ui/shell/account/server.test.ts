// @vitest-environment happy-dom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ACCOUNT_TIMEOUT_SECS, createAccountClient, isTokenExpiredError, TOKEN_EXPIRED_MESSAGE, type AccountClient, type HttpPort } from './server'
import { startAccountPeer, type AccountPeer } from '../testing/accountPeer'
import { installFakeHost, type FakeHost } from '@/base/testing/bridge'
import { reloadLocaleForTest, setLocale } from '@/base/i18n'

const PHONE = '13800138000'
const PASSWORD = 'secret123'

let peer: AccountPeer
let host: FakeHost
let login: AccountClient['login']
let register: AccountClient['register']
let getUserDetail: AccountClient['getUserDetail']

/** A client over `http` at `base`; the rest of its ports are the host's (a fake core here). */
function useClient(http: HttpPort, base: string): void {
  ;({ login, register, getUserDetail } = createAccountClient({ http, baseUrl: async () => base }))
}

beforeAll(async () => {
  peer = await startAccountPeer([`${PHONE}:${PASSWORD}:小鹿`, '13900139000:secret456:'])
}, 30_000)
afterAll(() => peer?.stop())

beforeEach(() => {
  localStorage.clear()
  host = installFakeHost()
  useClient(peer.http, peer.base)
})
afterEach(() => {
  localStorage.removeItem('locale')
  reloadLocaleForTest()
  host.restore()
})

describe('login and register against the account peer', () => {
  it('stores the token of a successful login and sends phone and password as JSON', async () => {
    const env = await login({ userName: PHONE, password: PASSWORD })
    expect(env.code).toBe(0)
    expect(localStorage.getItem('token')).toBe(env.data!.token)
    const req = (await peer.requests()).filter((r) => r.path === '/login').at(-1)!
    expect(req.method).toBe('POST')
    expect(req.headers['content-type']).toBe('application/json')
    expect(JSON.parse(req.body)).toEqual({ phone: PHONE, password: PASSWORD })
  })

  it('registers with user_name = phone and logs in with the new account', async () => {
    const env = await register({ userName: '13700137000', password: 'abcdef', nickName: '新人' })
    expect(env.code).toBe(0)
    expect(localStorage.getItem('token')).toBeTruthy()
    const req = (await peer.requests()).filter((r) => r.path === '/register').at(-1)!
    expect(JSON.parse(req.body)).toEqual({ phone: '13700137000', password: 'abcdef', user_name: '13700137000', nickname: '新人' })
    await expect(login({ userName: '13700137000', password: 'abcdef' })).resolves.toMatchObject({ code: 0 })
  })

  // [what the server answers, the call, the message the call fails with]
  const refusals: [string, () => Promise<void>, () => Promise<unknown>, string][] = [
    ['wrong password: code with message', async () => {}, () => login({ userName: PHONE, password: 'wrong1' }), '手机号或密码错误'],
    ['code without message', () => peer.next('/login', 200, '{"code":7}'), () => login({ userName: PHONE, password: PASSWORD }), '请求失败'],
    ['empty message', () => peer.next('/login', 200, '{"code":7,"message":""}'), () => login({ userName: PHONE, password: PASSWORD }), '请求失败'],
    ['no code at all', () => peer.next('/login', 200, '{"data":{"token":"t"}}'), () => login({ userName: PHONE, password: PASSWORD }), '请求失败'],
    ['an error page that is not JSON', () => peer.next('/login', 502, '<html>bad gateway</html>', 'text/html'), () => login({ userName: PHONE, password: PASSWORD }), '请求失败'],
    ['register: taken phone', async () => {}, () => register({ userName: PHONE, password: 'abcdef', nickName: 'xx' }), '该手机号已注册'],
    ['register: code without message', () => peer.next('/register', 500, '{"code":500}'), () => register({ userName: '13600136000', password: 'abcdef', nickName: 'xx' }), '注册失败'],
  ]
  it.each(refusals)('refusal (%s) fails with the server message or the fallback, storing nothing', async (_, arrange, act, message) => {
    await arrange()
    await expect(act()).rejects.toThrow(new Error(message))
    expect(localStorage.getItem('token')).toBeNull()
  })

  it('a successful reply that is not JSON fails with the HTTP layer\'s own error', async () => {
    await peer.next('/login', 200, 'OK', 'text/plain')
    await expect(login({ userName: PHONE, password: PASSWORD })).rejects.toThrow(/as JSON/)
    expect(localStorage.getItem('token')).toBeNull()
  })

  it('an unreachable server fails with the transport error', async () => {
    useClient(peer.http, 'https://127.0.0.1:1')
    await expect(login({ userName: PHONE, password: PASSWORD })).rejects.toThrow(/error sending request/)
  })

  it.each(['http://localhost:1', 'ftp://x', 'not a url'])('never sends the password or the token to %s', async (base) => {
    const before = (await peer.requests()).length
    let sent = false
    useClient(async () => {
      sent = true
      return { status: 200, ok: true, data: { code: 0, data: { token: 't' } } }
    }, base)
    await expect(login({ userName: PHONE, password: PASSWORD })).rejects.toThrow()
    await expect(register({ userName: PHONE, password: PASSWORD, nickName: 'ab' })).rejects.toThrow()
    localStorage.setItem('token', 'tok-secret')
    localStorage.setItem('userName', PHONE)
    await expect(getUserDetail()).rejects.toThrow()
    expect(sent).toBe(false)
    expect((await peer.requests()).length).toBe(before)
    // refused before sending: not an expired session
    expect(localStorage.getItem('token')).toBe('tok-secret')
    expect(localStorage.getItem('userName')).toBe(PHONE)
    expect(host.emitted('token-expired')).toEqual([])
  })

  it('gives every request a time limit', async () => {
    const limits: (number | undefined)[] = []
    useClient(async (url, init) => {
      limits.push(init.timeout)
      return peer.http(url, init)
    }, peer.base)
    await login({ userName: PHONE, password: PASSWORD })
    await getUserDetail()
    await register({ userName: '13500135000', password: 'abcdef', nickName: '限时' })
    expect(limits).toEqual([ACCOUNT_TIMEOUT_SECS, ACCOUNT_TIMEOUT_SECS, ACCOUNT_TIMEOUT_SECS])
  })

  it.each([
    ['zh-CN', 'http://localhost:1', '账号服务器地址必须是 https 地址，未发送密码'],
    ['en', 'http://localhost:1', 'The account server address must be an https address; the password was not sent'],
    ['zh-TW', 'not a url', '帳號伺服器網址無效: not a url'],
    ['en', 'no $& url', 'Invalid account server address: no $& url'],
  ])('in %s the refusal to send to %s reads %j', async (locale, base, message) => {
    setLocale(locale)
    useClient(peer.http, base)
    await expect(login({ userName: PHONE, password: PASSWORD })).rejects.toThrow(new Error(message))
  })

  it('asks a plain-http server for the profile while no token is stored', async () => {
    const seen: Record<string, string>[] = []
    useClient(async (_url, init) => {
      seen.push(init.headers)
      return { status: 200, ok: true, data: { code: 0, data: {} } }
    }, 'http://localhost:1')
    await expect(getUserDetail()).resolves.toMatchObject({ code: 0 })
    expect(seen).toEqual([{ 'Content-Type': 'application/json' }])
  })
})

describe('profile and token expiry', () => {
  async function signIn(): Promise<string> {
    await login({ userName: PHONE, password: PASSWORD })
    localStorage.setItem('userName', PHONE)
    localStorage.setItem('nickname', '小鹿')
    localStorage.setItem('rememberedPhone', PHONE)
    return localStorage.getItem('token')!
  }

  it('sends the bearer token and returns the profile', async () => {
    const token = await signIn()
    const env = await getUserDetail()
    expect(env.data).toEqual({ phone: PHONE, nickname: '小鹿' })
    const req = (await peer.requests()).filter((r) => r.path === '/user').at(-1)!
    expect(req.headers.authorization).toBe(`Bearer ${token}`)
    expect(req.headers['content-type']).toBe('application/json')
  })

  it('sends no Authorization header without a stored token', async () => {
    await expect(getUserDetail()).rejects.toThrow(TOKEN_EXPIRED_MESSAGE) // the peer says "Token invalid"
    const req = (await peer.requests()).filter((r) => r.path === '/user').at(-1)!
    expect(req.headers.authorization).toBeUndefined()
  })

  it.each(['Token invalid', 'TOKEN IS INVALID', '令牌已过期', '会话已过期，请重新登录', 'token expired', '令牌无效'])(
    'a refusal saying "%s" signs out, announces "token-expired" and fails with the expiry text',
    async (message) => {
      const token = await signIn()
      await peer.expire(token, message)
      const before = Date.now()
      await expect(getUserDetail()).rejects.toThrow(new Error(TOKEN_EXPIRED_MESSAGE))
      for (const k of ['token', 'userName', 'nickname']) expect(localStorage.getItem(k)).toBeNull()
      expect(localStorage.getItem('rememberedPhone')).toBe(PHONE)
      const events = host.emitted('token-expired') as { message: string; timestamp: string }[]
      expect(events).toHaveLength(1)
      expect(events[0].message).toBe(TOKEN_EXPIRED_MESSAGE)
      expect(events[0].timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
      expect(Date.parse(events[0].timestamp)).toBeGreaterThanOrEqual(before - 5)
      // emitted to every window: no target
      expect(host.calls.find((c) => c.cmd === 'host:event.emit')!.args.target).toBeUndefined()
    },
  )

  it.each([
    ['a server error', 500, '{"code":500,"message":"服务器繁忙"}', '服务器繁忙'],
    ['a refusal without message', 200, '{"code":3}', '请求失败'],
    ['a token refusal without the word invalid', 200, '{"code":3,"message":"token missing"}', 'token missing'],
  ])('%s passes through and keeps the session', async (_, status, body, message) => {
    await signIn()
    await peer.next('/user', status, body)
    await expect(getUserDetail()).rejects.toThrow(new Error(message))
    expect(localStorage.getItem('token')).toBeTruthy()
    expect(localStorage.getItem('userName')).toBe(PHONE)
    expect(host.emitted('token-expired')).toHaveLength(0)
  })

  it('a transport failure mentioning an expired token counts as expiry too', async () => {
    await signIn()
    useClient(async () => {
      throw 'upstream said: Token Expired'
    }, peer.base)
    await expect(getUserDetail()).rejects.toThrow(TOKEN_EXPIRED_MESSAGE)
    expect(localStorage.getItem('token')).toBeNull()
  })

  it('a failing event emit is swallowed', async () => {
    const token = await signIn()
    await peer.expire(token, 'Token invalid')
    host.handlers['host:event.emit'] = () => {
      throw 'no window'
    }
    await expect(getUserDetail()).rejects.toThrow(TOKEN_EXPIRED_MESSAGE)
    expect(localStorage.getItem('token')).toBeNull()
  })
})

describe('isTokenExpiredError', () => {
  it.each<[unknown, boolean]>([
    [null, false],
    [undefined, false],
    [{}, false],
    [new Error(''), false],
    [{ message: 42 }, false],
    [new Error('token'), false],
    [new Error('invalid password'), false],
    [new Error('expired'), false],
    [new Error('Invalid TOKEN'), true],
    [new Error('The token has EXPIRED'), true],
    [new Error('令牌无效'), true],
    [new Error('xx已过期yy'), true],
    [{ message: 'tokeninvalid' }, true],
  ])('%o -> %s', (error, expected) => {
    expect(isTokenExpiredError(error)).toBe(expected)
  })
})
