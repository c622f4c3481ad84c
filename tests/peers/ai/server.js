// Stand-in for the two AI services: an OpenAI-compatible chat endpoint and the cloud speech
// endpoints, over https (test CA) and plain http, plus a forward proxy (CONNECT and absolute-form
// requests) so that clients can use the services' real host names on loopback.
//
//   node server.js CERT_DIR      (CERT_DIR holds server.key and server.pem; see make_certs.sh)
//
// First stdout line: {"https":P1,"http":P2,"proxy":P2,"control":P3,"raw":P4}.
// The raw port is plain HTTP/1.1 read by hand, so that it records methods in any letter case
// (Node's own parser refuses "post"); it answers every request with 200 and {"ok":true}.
// Control (plain http on the control port):
//   GET  /requests   every request seen so far: {scheme, method, target, host, path, headers, body, body_base64}
//                    (proxy tunnels appear as {scheme:"connect", target:"host:port"})
//   POST /script     {"rules":[{path, method?, status?, headers?, body?, body_base64?, delay_ms?, times?, drop?}]}
//                    appends rules; a matching rule answers instead of the built-in routes, `times`
//                    times (default 1, -1 for ever); `drop` closes the connection without an answer
//   POST /reset      forgets the requests and the rules
//   POST /quit       ends the process
'use strict'
const fs = require('fs')
const path = require('path')
const http = require('http')
const https = require('https')
const net = require('net')

const certDir = process.argv[2]
if (!certDir) {
  console.error('usage: node server.js CERT_DIR')
  process.exit(2)
}

let requests = []
let rules = []
let ports = {}

function record(entry) {
  requests.push({ seq: requests.length, ...entry })
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => resolve(Buffer.concat(chunks)))
    req.on('error', () => resolve(Buffer.concat(chunks)))
  })
}

function headerPairs(req) {
  const out = []
  for (let i = 0; i < req.rawHeaders.length; i += 2) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]])
  return out
}

function send(res, status, headers, body) {
  res.writeHead(status, headers)
  res.end(body)
}

function json(res, status, value) {
  send(res, status, { 'Content-Type': 'application/json' }, JSON.stringify(value))
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function takeRule(method, pathname) {
  for (const r of rules) {
    if (r.times === 0) continue
    if (r.path !== pathname) continue
    if (r.method && r.method !== method) continue
    if (r.times > 0) r.times--
    return r
  }
  return null
}

async function answerRule(r, req, res) {
  if (r.delay_ms) await sleep(r.delay_ms)
  if (r.drop) {
    req.socket.destroy()
    return
  }
  const body = r.body_base64 !== undefined ? Buffer.from(r.body_base64, 'base64') : Buffer.from(r.body ?? '', 'utf8')
  send(res, r.status ?? 200, r.headers ?? {}, body)
}

async function builtIn(req, res, url, body) {
  const p = url.pathname
  if (req.method === 'POST' && p === '/compatible-mode/v1/chat/completions') {
    let parsed = {}
    try {
      parsed = JSON.parse(body.toString('utf8'))
    } catch {
      return json(res, 400, { error: { message: 'invalid JSON body' } })
    }
    const msgs = Array.isArray(parsed.messages) ? parsed.messages : []
    const last = msgs.length ? msgs[msgs.length - 1].content : ''
    return json(res, 200, {
      id: 'chatcmpl-test',
      object: 'chat.completion',
      model: parsed.model,
      choices: [{ index: 0, message: { role: 'assistant', content: `echo: ${last}` }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
    })
  }
  if (req.method === 'POST' && p === '/v1/audio/speech') {
    return send(res, 200, { 'Content-Type': 'audio/mpeg' }, Buffer.from([0x49, 0x44, 0x33, 0x04, 0x00, 0xff, 0xfb, 0x90]))
  }
  if (req.method === 'POST' && p === '/v1/uploads/audio/voice') {
    return json(res, 200, { uri: 'speech:test-voice:0001' })
  }
  if (req.method === 'POST' && p === '/v1/audio/voice/deletions') {
    return json(res, 200, {})
  }
  if (p === '/echo') {
    const headers = {}
    for (const [k, v] of headerPairs(req)) headers[k.toLowerCase()] = v
    return json(res, 200, { method: req.method, target: req.url, headers, body: body.toString('utf8') })
  }
  let m = /^\/status\/(\d{3})$/.exec(p)
  if (m) return send(res, Number(m[1]), { 'Content-Type': 'text/html' }, `<h1>status ${m[1]} page</h1>`)
  if (p === '/cookies') {
    res.setHeader('Set-Cookie', ['a=1', 'b=2'])
    res.setHeader('X-Latin', Buffer.from('caf\xe9', 'latin1').toString('latin1'))
    res.setHeader('X-Plain', 'visible text')
    return send(res, 200, { 'Content-Type': 'text/plain' }, 'ok')
  }
  if (p === '/gbk') return send(res, 200, { 'Content-Type': 'text/plain; charset=GBK' }, Buffer.from([0xd6, 0xd0, 0xce, 0xc4]))
  if (p === '/bom') {
    return send(res, 200, { 'Content-Type': 'text/plain; charset=GBK' }, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('hi', 'utf16le')]))
  }
  if (p === '/bad-utf8') return send(res, 200, { 'Content-Type': 'text/plain' }, Buffer.from([0x61, 0xff, 0x62]))
  if (p === '/empty') return send(res, 200, {}, '')
  if (p === '/bytes') {
    const b = Buffer.alloc(256)
    for (let i = 0; i < 256; i++) b[i] = i
    return send(res, 200, { 'Content-Type': 'application/octet-stream' }, b)
  }
  if (p === '/redirect') {
    const to = url.searchParams.get('to')
    return send(res, Number(url.searchParams.get('code') ?? 302), { Location: to }, '')
  }
  if (p === '/delay') {
    await sleep(Number(url.searchParams.get('ms') ?? 1000))
    return send(res, 200, { 'Content-Type': 'text/plain' }, 'late')
  }
  return send(res, 404, { 'Content-Type': 'text/plain' }, 'not found')
}

function handler(scheme) {
  return async (req, res) => {
    const body = await readBody(req)
    const url = new URL(req.url, `${scheme}://${req.headers.host ?? 'localhost'}`)
    record({
      scheme,
      method: req.method,
      target: req.url,
      host: req.headers.host ?? '',
      path: url.pathname,
      query: url.search.replace(/^\?/, ''),
      headers: headerPairs(req),
      body: body.toString('utf8'),
      body_base64: body.toString('base64'),
    })
    const rule = takeRule(req.method, url.pathname)
    try {
      if (rule) await answerRule(rule, req, res)
      else await builtIn(req, res, url, body)
    } catch (e) {
      if (!res.headersSent) send(res, 500, {}, String(e))
    }
  }
}

const tls = {
  key: fs.readFileSync(path.join(certDir, 'server.key')),
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
}
const httpsServer = https.createServer(tls, handler('https'))
const httpServer = http.createServer(handler('http'))

// Forward proxy: every tunnel ends at this peer, whatever host the client named.
httpServer.on('connect', (req, client, head) => {
  record({ scheme: 'connect', method: 'CONNECT', target: req.url, host: req.url, headers: headerPairs(req) })
  const port = Number(req.url.split(':').pop())
  const to = port === 443 ? ports.https : port === 80 ? ports.http : 0
  if (!to) {
    client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n')
    return
  }
  const upstream = net.connect(to, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n')
    if (head && head.length) upstream.write(head)
    upstream.pipe(client)
    client.pipe(upstream)
  })
  upstream.on('error', () => client.destroy())
  client.on('error', () => upstream.destroy())
})

const control = http.createServer(async (req, res) => {
  const body = await readBody(req)
  if (req.method === 'GET' && req.url === '/requests') return json(res, 200, requests)
  if (req.method === 'POST' && req.url === '/reset') {
    requests = []
    rules = []
    return json(res, 200, { ok: true })
  }
  if (req.method === 'POST' && req.url === '/script') {
    const s = JSON.parse(body.toString('utf8') || '{}')
    for (const r of s.rules ?? []) rules.push({ times: 1, ...r })
    return json(res, 200, { ok: true })
  }
  if (req.method === 'POST' && req.url === '/quit') {
    json(res, 200, { ok: true })
    setTimeout(() => process.exit(0), 10)
    return
  }
  json(res, 404, { error: 'unknown control call' })
})

// Plain HTTP read by hand: request line, headers, a Content-Length body; one request per connection.
const raw = net.createServer((sock) => {
  let buf = Buffer.alloc(0)
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk])
    const end = buf.indexOf('\r\n\r\n')
    if (end < 0) return
    const head = buf.subarray(0, end).toString('latin1').split('\r\n')
    const [method, target] = head[0].split(' ')
    const headers = head.slice(1).map((l) => {
      const i = l.indexOf(':')
      return [l.substring(0, i), l.substring(i + 1).trim()]
    })
    const lenHeader = headers.find(([k]) => k.toLowerCase() === 'content-length')
    const len = lenHeader ? Number(lenHeader[1]) : 0
    if (buf.length < end + 4 + len) return
    const body = buf.subarray(end + 4, end + 4 + len)
    const url = new URL(target, 'http://raw')
    record({
      scheme: 'raw',
      method,
      target,
      host: (headers.find(([k]) => k.toLowerCase() === 'host') ?? ['', ''])[1],
      path: url.pathname,
      query: url.search.replace(/^\?/, ''),
      headers,
      body: body.toString('utf8'),
      body_base64: body.toString('base64'),
    })
    const answer = '{"ok":true}'
    sock.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${answer.length}\r\nConnection: close\r\n\r\n${answer}`)
    sock.removeAllListeners('data')
  })
  sock.on('error', () => {})
})

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
}

;(async () => {
  ports.https = await listen(httpsServer)
  ports.http = await listen(httpServer)
  ports.control = await listen(control)
  ports.raw = await listen(raw)
  const { https: h, http: p, control: c, raw: r } = ports
  process.stdout.write(JSON.stringify({ https: h, http: p, proxy: p, control: c, raw: r }) + '\n')
})()

// Ends with the test that started it.
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
