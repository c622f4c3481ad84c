// Stand-in account server on loopback, over https with a test certificate.
//
//   node server.mjs CERT_DIR [--user PHONE:PASSWORD:NICKNAME]...
//
// CERT_DIR holds server.key and server.pem (make_certs.sh). Prints the chosen port as its first
// line and ends when its standard input closes.
//
// API (JSON bodies; every reply is an envelope {code, message, data}):
//   POST /login     {phone, password}                       -> data {token}
//   POST /register  {phone, password, user_name, nickname}  -> data {token}
//   GET  /user      Authorization: Bearer TOKEN             -> data {phone, nickname}
// Test control (not part of the account API):
//   POST /__peer/next      {path, status, body, contentType}   the next request to `path` gets this reply
//   POST /__peer/expire    {token, message}                    that token is refused with `message`
//   GET  /__peer/requests                                      every request seen: {method, path, headers, body}
import https from 'node:https'
import fs from 'node:fs'
import path from 'node:path'
import crypto from 'node:crypto'

const [certDir, ...rest] = process.argv.slice(2)
if (!certDir) {
  process.stderr.write('usage: node server.mjs CERT_DIR [--user PHONE:PASSWORD:NICKNAME]...\n')
  process.exit(2)
}

const users = new Map() // phone -> {password, nickname}
const tokens = new Map() // token -> phone
const expired = new Map() // token -> message
const canned = new Map() // path -> [reply]
const seen = []

for (let i = 0; i < rest.length; i++) {
  if (rest[i] === '--user' && rest[i + 1]) {
    const [phone, password, nickname = ''] = rest[++i].split(':')
    users.set(phone, { password, nickname })
  }
}

function newToken(phone) {
  const token = crypto.randomBytes(16).toString('hex')
  tokens.set(token, phone)
  return token
}

function reply(res, status, envelope) {
  const text = JSON.stringify(envelope)
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' })
  res.end(text)
}

function route(req, body, res) {
  const url = new URL(req.url, 'https://localhost')
  let json = null
  try {
    json = body.length ? JSON.parse(body) : null
  } catch {
    json = null
  }

  if (url.pathname === '/__peer/next' && req.method === 'POST') {
    const list = canned.get(json.path) ?? []
    list.push(json)
    canned.set(json.path, list)
    return reply(res, 200, { code: 0 })
  }
  if (url.pathname === '/__peer/expire' && req.method === 'POST') {
    expired.set(json.token, json.message)
    return reply(res, 200, { code: 0 })
  }
  if (url.pathname === '/__peer/requests') {
    return reply(res, 200, { code: 0, data: seen })
  }

  seen.push({ method: req.method, path: url.pathname, headers: req.headers, body })
  const next = canned.get(url.pathname)?.shift()
  if (next) {
    res.writeHead(next.status ?? 200, { 'content-type': next.contentType ?? 'application/json' })
    res.end(next.body ?? '')
    return
  }

  if (url.pathname === '/login' && req.method === 'POST') {
    if (!json || typeof json.phone !== 'string' || typeof json.password !== 'string')
      return reply(res, 400, { code: 400, message: '参数错误' })
    const user = users.get(json.phone)
    if (!user || user.password !== json.password) return reply(res, 200, { code: 1001, message: '手机号或密码错误' })
    return reply(res, 200, { code: 0, message: '登录成功', data: { token: newToken(json.phone) } })
  }
  if (url.pathname === '/register' && req.method === 'POST') {
    if (!json || typeof json.phone !== 'string' || typeof json.password !== 'string')
      return reply(res, 400, { code: 400, message: '参数错误' })
    if (users.has(json.phone)) return reply(res, 200, { code: 1002, message: '该手机号已注册' })
    users.set(json.phone, { password: json.password, nickname: json.nickname ?? '' })
    return reply(res, 200, { code: 0, message: '注册成功', data: { token: newToken(json.phone) } })
  }
  if (url.pathname === '/user' && req.method === 'GET') {
    const auth = req.headers.authorization ?? ''
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : ''
    if (expired.has(token)) return reply(res, 401, { code: 401, message: expired.get(token) })
    const phone = tokens.get(token)
    if (!phone) return reply(res, 401, { code: 401, message: 'Token invalid' })
    const user = users.get(phone)
    const data = { phone }
    if (user.nickname) data.nickname = user.nickname
    return reply(res, 200, { code: 0, message: 'ok', data })
  }
  return reply(res, 404, { code: 404, message: 'not found' })
}

const server = https.createServer(
  {
    key: fs.readFileSync(path.join(certDir, 'server.key')),
    cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  },
  (req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => route(req, Buffer.concat(chunks).toString('utf8'), res))
  },
)

server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`))
process.stdin.resume()
process.stdin.on('end', () => process.exit(0))
