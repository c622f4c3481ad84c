'use strict';
// Local stand-in for the live site's push channel: a TLS websocket server on loopback.
//
//   node push_server.js --certs DIR --room ROOM_ID --unique UNIQUE_ID --ttwid TTWID [--greet 0|1]
//                       [--any-address 1]   (accept any address and headers: extension tests)
//
// Prints {"port": P, "control": C} as its first line, then one JSON line per event:
//   reject {reason}      an upgrade refused (403): wrong address, signature, cookie or user agent
//   connected {n}        connection n accepted
//   heartbeat {n, at}    the bytes 3a 02 68 62 received (at: ms since start)
//   ack {n, hex}         an acknowledgement frame received
//   frame {n, hex}       any other binary message
//   closed {n, code}     the connection ended
// On each accepted connection (with --greet 1) it sends the greeting: a gzip Response with
// needAck and logId 2^64-1 holding the six kinds, then the bad frames (garbage, bad gzip, a cut
// frame, a cut Response), then a zlib Response with one chat whose content is "after-bad".
// The control port (plain HTTP, loopback) takes POST /send {frames: [...]}, /close {code, reason},
// /drop (the connection goes silent: nothing read, nothing written, no FIN), /reset (the TCP
// connection ends without a closing handshake), /raw {hex} (these bytes written as they stand, e.g.
// frames no library would send), /stream {rate,
// seconds} (chat messages whose content is the send time in ms, for benchmarks).
const https = require('node:https');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const F = require('./frames');

const opts = { greet: '1', 'any-address': '0' };
for (let i = 2; i < process.argv.length; i++) opts[process.argv[i].replace(/^--/, '')] = process.argv[++i];

const UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0';
const BROWSER_VERSION = '5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29+AppleWebKit%2F537.36+%28KHTML%2C+like+Gecko%29+Chrome%2F126.0.0.0+Safari%2F537.36+Edg%2F126.0.0.0';
const start = Date.now();
const emit = (e) => process.stdout.write(JSON.stringify(e) + '\n');

function expectedPath() {
  const sig = F.expectedSignature(opts.room, opts.unique);
  return `/webcast/im/push/v2/?room_id=${opts.room}&compress=gzip&version_code=180800` +
    `&webcast_sdk_version=1.0.14-beta.0&live_id=1&did_rule=3&user_unique_id=${opts.unique}&identity=audience` +
    `&signature=${sig}&aid=6383&device_platform=web&browser_language=zh-CN&browser_platform=Win32` +
    `&browser_name=Mozilla&browser_version=${BROWSER_VERSION}`;
}

function check(req) {
  if (opts['any-address'] === '1') return null;
  if (req.url !== expectedPath()) return `address ${req.url} is not ${expectedPath()}`;
  if (req.headers.cookie !== `ttwid=${opts.ttwid}`) return `cookie ${JSON.stringify(req.headers.cookie)}`;
  if (req.headers['user-agent'] !== UA) return `user-agent ${JSON.stringify(req.headers['user-agent'])}`;
  return null;
}

const server = https.createServer({
  key: fs.readFileSync(path.join(opts.certs, 'server.key')),
  cert: fs.readFileSync(path.join(opts.certs, 'server.pem')),
});
const wss = new WebSocketServer({ noServer: true });
let count = 0;
let current = null;

server.on('upgrade', (req, socket, head) => {
  const why = check(req);
  if (why) {
    emit({ event: 'reject', reason: why });
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const n = ++count;
    current = ws;
    emit({ event: 'connected', n, at: Date.now() - start, path: req.url, cookie: req.headers.cookie, ua: req.headers['user-agent'] });
    ws.on('message', (data, isBinary) => {
      const b = Buffer.from(data);
      const hex = b.toString('hex');
      if (!isBinary) emit({ event: 'text', n, text: b.toString() });
      else if (hex === '3a026862') emit({ event: 'heartbeat', n, at: Date.now() - start });
      else {
        let type = '';
        try { type = F.decodeFrame(b).payloadType; } catch { /* not a frame */ }
        emit({ event: type === 'ack' ? 'ack' : 'frame', n, hex });
      }
    });
    ws.on('close', (code) => {
      emit({ event: 'closed', n, code });
      if (current === ws) current = null;
    });
    ws.on('error', () => {});
    if (opts.greet === '1') greet(ws);
  });
});

function greet(ws) {
  ws.send(F.responseFrame({ messages: F.sixKinds(), needAck: true, logId: F.MAX_U64.toString() }));
  for (const b of Object.values(F.badFrames())) ws.send(b);
  ws.send(F.responseFrame({ messages: [{ method: 'WebcastChatMessage', body: { user: { nickName: '小明' }, content: 'after-bad' } }], encoding: 'zlib' }));
}

function frameOf(desc) {
  if (desc.hex !== undefined) return Buffer.from(desc.hex, 'hex');
  return F.responseFrame(desc);
}

function stream(ws, rate, seconds) {
  const total = Math.round(rate * seconds);
  let sent = 0;
  const times = [];
  const t0 = Date.now();
  const tick = () => {
    if (ws.readyState !== ws.OPEN) return;
    const due = Math.min(total, Math.floor(((Date.now() - t0) * rate) / 1000));
    while (sent < due) {
      sent++;
      const at = Date.now();
      times.push(at);
      ws.send(F.responseFrame({ messages: [{ method: 'WebcastChatMessage', body: { user: { nickName: 'bench' }, content: `${at}` } }] }));
    }
    if (sent < total) setTimeout(tick, 2);
    else emit({ event: 'streamed', sent, times });
  };
  tick();
}

const control = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const ws = current;
    const args = body ? JSON.parse(body) : {};
    if (!ws) { res.writeHead(409).end('no connection'); return; }
    if (req.url === '/send') for (const f of args.frames || []) ws.send(f.text !== undefined ? f.text : frameOf(f));
    else if (req.url === '/close') ws.close(args.code || 1000, args.reason || '');
    else if (req.url === '/drop') { ws._socket.pause(); ws._socket.write = () => true; current = null; }
    else if (req.url === '/reset') { ws._socket.destroy(); current = null; }
    else if (req.url === '/stream') stream(ws, args.rate || 500, args.seconds || 30);
    else if (req.url === '/raw') ws._socket.write(Buffer.from(args.hex || '', 'hex'));
    else { res.writeHead(404).end(); return; }
    res.writeHead(200).end('ok');
  });
});

server.listen(0, '127.0.0.1', () => {
  control.listen(0, '127.0.0.1', () => {
    emit({ port: server.address().port, control: control.address().port });
  });
});
