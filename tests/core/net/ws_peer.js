// Websocket peer for the client tests: prints its port, then serves by path until it is killed.
//   /echo  greets with "hello <X-Test header> <path>", then echoes every message in its own kind
//   /ping  pings "p1" and reports the answer as the text "pong:<payload>"
//   /close closes with 4001 "bye"
//   /drop  ends the connection without a closing handshake
//   /raw?hex=HEX  writes these bytes as they stand (frames no library would send), then prints
//          "closed <code>" when the client's close frame arrives
const path = require('node:path')
const { WebSocketServer } = require(path.join(__dirname, '../../peers/node_modules/ws'))

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 })
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`))
wss.on('connection', (ws, req) => {
  const route = req.url.split('?')[0]
  if (route === '/echo') {
    ws.send(`hello ${req.headers['x-test'] ?? ''} ${req.url}`)
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }))
  } else if (route === '/ping') {
    ws.on('pong', (data) => ws.send(`pong:${data.toString()}`))
    ws.ping('p1')
  } else if (route === '/close') {
    ws.close(4001, 'bye')
  } else if (route === '/raw') {
    ws.on('close', (code) => process.stdout.write(`closed ${code}\n`))
    ws._socket.write(Buffer.from(new URL(req.url, 'http://x').searchParams.get('hex'), 'hex'))
  } else if (route === '/drop') {
    setTimeout(() => ws.terminate(), 50)
  }
})
