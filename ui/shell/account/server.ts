// Account client: login, registration, the profile, and detection of a rejected session token.
// The session is one bearer token in local storage; the client keeps no other state.
import { emit } from '@/host'
import { Body, ResponseType, fetch } from '@/host/http'
import { shellSettings } from '../settings'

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
  init: { method: string; headers: Record<string, string>; body?: unknown },
) => Promise<HttpReply>

/** The envelope of every account-server response. */
export interface Envelope<T = Record<string, any>> {
  code: number
  message?: string
  data?: T
}

const hostHttp: HttpPort = async (url, init) => {
  const r = await fetch(url, {
    method: init.method,
    headers: init.headers,
    body: init.body === undefined ? undefined : Body.json(init.body),
    responseType: ResponseType.JSON,
  })
  return { status: r.status, ok: r.ok, data: r.data }
}

let http: HttpPort = hostHttp
let baseOverride: string | null = null

/** Replaces the HTTP layer and the base address (tests); null restores the defaults. */
export function setAccountHttpForTest(port: HttpPort | null, baseOssUrl: string | null = null): void {
  http = port ?? hostHttp
  baseOverride = baseOssUrl
}

async function baseOssUrl(): Promise<string> {
  const base = baseOverride ?? (await shellSettings()).account_base_url
  return base.replace(/\/+$/, '')
}

function asError(e: unknown): Error {
  if (e instanceof Error) return e
  return new Error(typeof e === 'string' ? e : String(e))
}

type Secret = 'password' | 'token'
const SECRET_NAME: Record<Secret, string> = { password: '密码', token: '令牌' }

// The password and the session token leave the page only over TLS.
function requireHttps(base: string, secret: Secret): void {
  let scheme = ''
  try {
    scheme = new URL(base).protocol
  } catch {
    throw new Error(`账号服务器地址无效: ${base}`)
  }
  if (scheme !== 'https:') throw new Error(`账号服务器地址必须是 https 地址，未发送${SECRET_NAME[secret]}`)
}

async function request(
  method: string,
  path: string,
  headers: Record<string, string>,
  body: unknown,
  fallback: string,
  secret: Secret | null,
): Promise<Envelope> {
  const base = await baseOssUrl()
  if (secret) requireHttps(base, secret)
  let reply: HttpReply
  try {
    reply = await http(base + path, { method, headers, body })
  } catch (e) {
    throw asError(e)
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
  if (typeof token === 'string' && token) localStorage.setItem(TOKEN_KEY, token)
}

export async function login(form: { userName: string; password: string }): Promise<Envelope> {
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
}

export async function register(form: { userName: string; password: string; nickName: string }): Promise<Envelope> {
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
}

export async function getUserDetail(): Promise<Envelope> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  const token = localStorage.getItem(TOKEN_KEY)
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

/** Signs the host out after a rejected token and tells every window. Never fails. */
export async function handleTokenExpired(): Promise<void> {
  try {
    localStorage.removeItem(TOKEN_KEY)
    localStorage.removeItem(USER_NAME_KEY)
    localStorage.removeItem(NICKNAME_KEY)
    await emit('token-expired', { message: TOKEN_EXPIRED_MESSAGE, timestamp: new Date().toISOString() })
  } catch {
    // swallowed: the caller reports the expiry itself
  }
}

/** The account client as one object, as the pages use it. */
export const server = { login, register, getUserDetail, isTokenExpiredError, handleTokenExpired }
