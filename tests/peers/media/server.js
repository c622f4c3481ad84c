// A media source on loopback for the carried-media tests and benchmarks. Prints {"port", "tlsPort"}
// first, then one JSON line per event: {"event":"request", path, from, absolute, tunneled, secure,
// headers} for each request (`absolute`: the request line named a whole address, as a request sent to a proxy does;
// `tunneled`: it came inside a CONNECT tunnel, which the source opens to itself whatever the
// address, so it stands in for a proxy either way; `secure`: it came over TLS) and
// {"event":"closed", path, secure, written} when a response ends or its client goes away.
//   /live.flv        an endless live FLV stream at its real rate (25 pictures a second);
//                    ?kbps=N pads it with filler data to about N kbit/s
//   /fast.flv        endless FLV tags as fast as the client takes them
//   /finite?n=N      N bytes, then the end
//   /cut?n=N         N bytes, then the connection is dropped
//   /silent          the headers, then nothing
//   /live/index.m3u8 a live HLS playlist of two segments (seg0.ts, seg1.ts, 1000 bytes each)
//   anything else    404
// Arguments: --tls DIR (server.pem and server.key from DIR serve HTTPS on tlsPort as well).
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const path = require('path');
const flv = require('./flv.js');

const args = process.argv.slice(2);
const tlsDir = args.includes('--tls') ? args[args.indexOf('--tls') + 1] : null;
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Four seconds of pictures as one block, repeated by the fast source.
const fastBlock = Buffer.concat(Array.from({ length: flv.FPS * 4 }, (_, i) => flv.frame(i)));

function handle(req, res) {
  const absolute = /^https?:\/\//i.test(req.url);
  const tunneled = !!req.socket.tunneled;
  const u = new URL(req.url, 'http://source.invalid');
  const from = req.socket.remoteAddress.replace(/^::ffff:/, '');
  const secure = !!req.socket.encrypted;
  say({ event: 'request', path: u.pathname + u.search, from, absolute, tunneled, secure, headers: req.headers });
  let written = 0;
  let ended = false;
  const done = () => {
    if (ended) return;
    ended = true;
    say({ event: 'closed', path: u.pathname, secure, written });
  };
  res.on('close', done);
  // As a CDN's live streams are: readable by a web player on any page.
  res.setHeader('Access-Control-Allow-Origin', '*');
  const write = (b) => { written += b.length; return res.write(b); };

  if (u.pathname === '/live.flv' || u.pathname === '/fast.flv') {
    res.writeHead(200, { 'Content-Type': 'video/x-flv', 'Cache-Control': 'no-cache' });
    write(flv.start());
    if (u.pathname === '/fast.flv') {
      const pump = () => {
        while (!ended && !res.destroyed) {
          if (!write(fastBlock)) return res.once('drain', pump);
        }
      };
      pump();
      return;
    }
    const pad = Math.min(Math.floor((Number(u.searchParams.get('kbps')) || 0) * 125 / flv.FPS), 1 << 20);
    const t0 = Date.now();
    let i = 0;
    const timer = setInterval(() => {
      if (ended || res.destroyed) return clearInterval(timer);
      const due = Math.floor(((Date.now() - t0) * flv.FPS) / 1000);
      while (i <= due) write(flv.frame(i++, pad));
    }, 20);
    res.on('close', () => clearInterval(timer));
    return;
  }
  const n = Number(u.searchParams.get('n') || 0);
  if (u.pathname === '/finite') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(n) });
    const body = Buffer.alloc(n);
    for (let i = 0; i < n; i++) body[i] = i % 251;
    write(body);
    res.end();
    return;
  }
  if (u.pathname === '/cut') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    write(Buffer.alloc(n, 7));
    setTimeout(() => res.socket.destroy(), 100);
    return;
  }
  if (u.pathname === '/silent') {
    res.writeHead(200, { 'Content-Type': 'video/x-flv' });
    res.flushHeaders();
    return;
  }
  if (u.pathname === '/live/index.m3u8') {
    res.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl' });
    write(Buffer.from('#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\nseg0.ts\n#EXTINF:2.0,\nseg1.ts\n'));
    res.end();
    return;
  }
  if (/^\/live\/seg\d\.ts$/.test(u.pathname)) {
    res.writeHead(200, { 'Content-Type': 'video/mp2t' });
    write(Buffer.alloc(1000, 0x47));
    res.end();
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  write(Buffer.from('no such media'));
  res.end();
}

// A CONNECT tunnel (to any address) leads to this same server.
function tunnel(server) {
  server.on('connect', (req, socket, head) => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    socket.tunneled = true;
    if (head.length) socket.unshift(head);
    server.emit('connection', socket);
  });
}

const plain = http.createServer(handle);
tunnel(plain);
plain.listen(0, '127.0.0.1', () => {
  const hello = { port: plain.address().port };
  if (!tlsDir) return say(hello);
  const secure = https.createServer({
    cert: fs.readFileSync(path.join(tlsDir, 'server.pem')),
    key: fs.readFileSync(path.join(tlsDir, 'server.key')),
  }, handle);
  secure.listen(0, '127.0.0.1', () => say({ ...hello, tlsPort: secure.address().port }));
});
process.on('SIGTERM', () => process.exit(0));
