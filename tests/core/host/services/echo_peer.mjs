// Loopback peer for the HTTP service tests. Usage: node echo_peer.mjs [CERT_DIR]
// With CERT_DIR (server.key, server.pem) it speaks https. Prints the chosen port as its first line.
import http from 'node:http'
import https from 'node:https'
import fs from 'node:fs'
import path from 'node:path'

const certDir = process.argv[2]

function handler(req, res) {
  const url = new URL(req.url, 'http://localhost')
  const chunks = []
  req.on('data', (c) => chunks.push(c))
  req.on('end', () => {
    const body = Buffer.concat(chunks)
    const send = (status, type, data, extra = {}) => {
      res.writeHead(status, { 'content-type': type, ...extra })
      res.end(data)
    }
    switch (url.pathname) {
      case '/echo':
        send(200, 'application/json', JSON.stringify({
          method: req.method,
          target: req.url,
          headers: req.headers,
          body: [...body],
        }))
        return
      case '/json':
        send(200, 'application/json', '{"a":1,"b":"中文","c":[true,null]}', { 'x-multi': ['one', 'two'] })
        return
      case '/bom':
        send(200, 'application/json', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('{"a":1}')]))
        return
      case '/empty':
        send(Number(url.searchParams.get('status') ?? 200), 'text/plain', '')
        return
      case '/text':
        send(Number(url.searchParams.get('status') ?? 200), 'text/html', '<html>not json</html>')
        return
      case '/all':
        send(200, 'application/octet-stream', Buffer.from(Array.from({ length: 256 }, (_, i) => i)))
        return
      case '/bytes':
        send(200, 'application/octet-stream', Buffer.from([0, 1, 127, 128, 255]))
        return
      case '/redirect':
        res.writeHead(Number(url.searchParams.get('code') ?? 302), { location: url.searchParams.get('to') ?? '/json' })
        res.end()
        return
      case '/slow':
        setTimeout(() => send(200, 'application/json', '{}'), Number(url.searchParams.get('ms') ?? 5000))
        return
      default:
        send(404, 'application/json', '{"error":"not found"}')
    }
  })
}

const server = certDir
  ? https.createServer({
      key: fs.readFileSync(path.join(certDir, 'server.key')),
      cert: fs.readFileSync(path.join(certDir, 'server.pem')),
    }, handler)
  : http.createServer(handler)

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`)
})
process.stdin.resume()
process.stdin.on('end', () => process.exit(0))
