// Account client: login, registration, the profile, and detection of a rejected session token.
// The session is one bearer token in local storage; the client keeps no other state. Its
// collaborators (HTTP, settings, storage, events, clock, texts) are ports.
import { emit, toError } from '@/host'
import { Body, ResponseType, fetch } from '@/host/http'
import { t } from '@/base/i18n'
import { shellSettings } from '@/base/settings'

export const TOKEN_KEY = 'token'
export const USER_NAME_KEY = 'userName'
export const NICKNAME_KEY = 'nickname'
export const REMEMBER_PHONE_KEY = 'rememberedPhone'

export const TOKEN_EXPIRED_MESSAGE = '登录已过期，请重新登录'

/** What the client needs of an HTTP layer: the status and the body read as JSON. */
export interface HttpReply {
  status: number
  ok: boolean
  data: unknown
}
export type HttpPort = (
  url: string,
  init: { method: string; headers: Record<string, string>; body?: unknown; /** seconds */ timeout?: number },
) => Promise<HttpReply>

/** The envelope of every account-server response. */
export interface Envelope<T = Record<string, any>> {
  code: number
  message?: string
  data?: T
}

/** Seconds a request to the account server may take before it counts as unreachable. */
export const ACCOUNT_TIMEOUT_SECS = 20

/** What the client needs from its surroundings; tests hand fakes for any of these. */
export interface AccountPorts {
  http: HttpPort
  /** the account server's base address (scheme, host, port) */
  baseUrl: () => Promise<string>
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>
  /** emits an application event to every window */
  emit: (event: string, payload: unknown) => Promise<void>
  now: () => Date
  /** the text of a message key in the chosen language */
  text: (key: string) => string
}

export interface AccountClient {
  login(form: { userName: string; password: string }): Promise<Envelope>
  register(form: { userName: string; password: string; nickName: string }): Promise<Envelope>
  getUserDetail(): Promise<Envelope>
  isTokenExpiredError(error: unknown): boolean
  /** Signs the host out after a rejected token and tells every window. Never fails. */
  handleTokenExpired(): Promise<void>
}

const hostHttp: HttpPort = async (url, init) => {
  const r = await fetch(url, {
    method: init.method,
    headers: init.headers,
    body: init.body === undefined ? undefined : Body.json(init.body),
    responseType: ResponseType.JSON,
    timeout: init.timeout,
  })
  return { status: r.status, ok: r.ok, data: r.data }
}

export const hostAccountPorts: AccountPorts = {
  http: hostHttp,
  baseUrl: async () => (await shellSettings()).account_base_url,
  storage: {
    getItem: (k) => localStorage.getItem(k),
    setItem: (k, v) => localStorage.setItem(k, v),
    removeItem: (k) => localStorage.removeItem(k),
  },
  emit: (event, payload) => emit(event, payload),
  now: () => new Date(),
  text: t,
}

type Secret = 'password' | 'token'

export function createAccountClient(given: Partial<AccountPorts> = {}): AccountClient {
  const ports: AccountPorts = { ...hostAccountPorts, ...given }
  const { storage } = ports

  // The password and the session token leave the page only over TLS.
  function requireHttps(base: string, secret: Secret): void {
    let scheme = ''
    try {
      scheme = new URL(base).protocol
    } catch {
      throw new Error(ports.text('auth.invalidServerUrl').replace('{url}', () => base))
    }
    if (scheme !== 'https:') throw new Error(ports.text(`auth.httpsRequired.${secret}`))
  }

  async function request(
    method: string,
    path: string,
    headers: Record<string, string>,
    body: unknown,
    fallback: string,
    secret: Secret | null,
  ): Promise<Envelope> {
    const base = (await ports.baseUrl()).replace(/\/+$/, '')
    if (secret) requireHttps(base, secret)
    let reply: HttpReply
    try {
      reply = await ports.http(base + path, { method, headers, body, timeout: ACCOUNT_TIMEOUT_SECS })
    } catch (e) {
      throw toError(e)
    }
    // The status is not looked at: the envelope decides.
    const env = (reply.data && typeof reply.data === 'object' ? reply.data : {}) as Partial<Envelope>
    if (env.code !== 0) {
      const msg = typeof env.message === 'string' && env.message ? env.message : fallback
      throw new Error(msg)
    }
    return env as Envelope
  }

  function storeToken(env: Envelope): void {
    const token = env.data?.token
    if (typeof token === 'string' && token) storage.setItem(TOKEN_KEY, token)
  }

  async function handleTokenExpired(): Promise<void> {
    try {
      storage.removeItem(TOKEN_KEY)
      storage.removeItem(USER_NAME_KEY)
      storage.removeItem(NICKNAME_KEY)
      await ports.emit('token-expired', { message: TOKEN_EXPIRED_MESSAGE, timestamp: ports.now().toISOString() })
    } catch {
      // swallowed: the caller reports the expiry itself
    }
  }

  return {
    async login(form) {
      const env = await request(
        'POST',
        '/login',
        { 'Content-Type': 'application/json' },
        { phone: form.userName, password: form.password },
        '请求失败',
        'password',
      )
      storeToken(env)
      return env
    },

    async register(form) {
      const env = await request(
        'POST',
        '/register',
        { 'Content-Type': 'application/json' },
        { phone: form.userName, password: form.password, user_name: form.userName, nickname: form.nickName },
        '注册失败',
        'password',
      )
      storeToken(env)
      return env
    },

    async getUserDetail() {
      const headers: Record<string, string> = { 'Content-Type': 'application/json' }
      const token = storage.getItem(TOKEN_KEY)
      if (token) headers.Authorization = `Bearer ${token}`
      try {
        return await request('GET', '/user', headers, undefined, '请求失败', token ? 'token' : null)
      } catch (e) {
        if (isTokenExpiredError(e)) {
          await handleTokenExpired()
          throw new Error(TOKEN_EXPIRED_MESSAGE)
        }
        throw e
      }
    },

    isTokenExpiredError,
    handleTokenExpired,
  }
}

export function isTokenExpiredError(error: unknown): boolean {
  if (!error) return false
  const raw = (error as { message?: unknown }).message
  if (typeof raw !== 'string' || !raw) return false
  const m = raw.toLowerCase()
  return (
    m.includes('令牌无效') ||
    m.includes('已过期') ||
    (m.includes('token') && m.includes('invalid')) ||
    (m.includes('token') && m.includes('expired'))
  )
}

/** The account client over the window host's HTTP service, as the pages use it. */
export const server: AccountClient = createAccountClient()
