// Playlist and segment server for the segmented-download tests and benchmark, on loopback.
// Prints "PORT <n>" once listening. Segment bodies are "<name>:" followed by filler bytes, so the
// stored file shows which segments arrived in which order. GET /connections answers how many
// connections were accepted before the one it came on.
'use strict';
const http = require('http');

const held = [];  // sockets of /silent, answered never
let accepted = 0;

function segment(name, size) {
  const head = Buffer.from(name + ':');
  const body = Buffer.alloc(Math.max(size, head.length));
  head.copy(body);
  for (let i = head.length; i < body.length; i++) body[i] = (i * 31 + name.length) & 0xff;
  return body;
}

function playlist(res, text) {
  res.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl' });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const p = url.pathname;
  const origin = `http://127.0.0.1:${server.address().port}`;
  if (p === '/connections') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    return res.end(String(req.socket.acceptedBefore));
  }
  if (p === '/silent' || p === '/silent/list.m3u8') {
    held.push(req.socket);
    return;
  }
  if (p === '/a/b/list.m3u8') {
    return playlist(res, '#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n\r\n#EXTINF:2.0,\r\n \tseg1.ts\t \r\n#EXTINF:2.0,\r\n/x/seg2.ts\r\n' +
      `#EXTINF:2.0,\r\n${origin}/a/b/seg3.ts\r\n../c/seg4.ts\r\n#EXT-X-ENDLIST\r\n`);
  }
  if (p === '/lf/list.m3u8') return playlist(res, '#EXTM3U\nseg1.ts\n/x/seg2.ts\n');
  if (p === '/redirect.m3u8') {
    res.writeHead(302, { Location: '/moved/list.m3u8' });
    return res.end();
  }
  if (p === '/moved/list.m3u8') return playlist(res, '#EXTM3U\nseg1.ts\n/r/seg2.ts\n');
  if (p.startsWith('/r/')) {
    res.writeHead(301, { Location: '/a/b/' + p.slice(3) });
    return res.end();
  }
  if (p === '/five.m3u8' || p === '/five404.m3u8') {
    let t = '#EXTM3U\n';
    for (let i = 1; i <= 5; i++) t += `#EXTINF:1,\n${p === '/five404.m3u8' && i === 3 ? 'missing' : 'five'}/s${i}.ts\n`;
    return playlist(res, t);
  }
  if (p === '/close.m3u8') {
    let t = '#EXTM3U\n';
    for (let i = 1; i <= 3; i++) t += `close/s${i}.ts\n`;
    return playlist(res, t);
  }
  if (p.startsWith('/close/')) {
    // Each segment ends its connection.
    res.writeHead(200, { 'Content-Type': 'video/mp2t', Connection: 'close' });
    return res.end(segment(p, 1000));
  }
  if (p === '/tags.m3u8') return playlist(res, '#EXTM3U\n#EXT-X-VERSION:3\n\n#EXT-X-ENDLIST\n');
  if (p === '/file.m3u8') return playlist(res, '#EXTM3U\nfive/s1.ts\nfile:///etc/passwd\n');
  if (p === '/ftp.m3u8') return playlist(res, '#EXTM3U\nftp://127.0.0.1/seg.ts\n');
  if (p === '/redir-file.m3u8') return playlist(res, '#EXTM3U\nfive/s1.ts\n/to-file\n');
  if (p === '/to-file') {
    res.writeHead(302, { Location: 'file:///etc/passwd' });
    return res.end();
  }
  if (p === '/stall.m3u8') return playlist(res, '#EXTM3U\nfive/s1.ts\n/silent\n');
  if (p === '/bad-utf8.m3u8') {
    res.writeHead(200);
    return res.end(Buffer.from([0x23, 0x45, 0xff, 0x0a]));
  }
  if (p === '/preview.m3u8') {
    // "é" (two bytes) occupies bytes 199 and 200.
    return playlist(res, '#' + 'x'.repeat(198) + '\u00e9tail\nfive/s1.ts\n');
  }
  if (p === '/master.m3u8') return playlist(res, '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/lf/list.m3u8\n');
  if (p === '/bench.m3u8') {
    const n = Number(url.searchParams.get('n') || 500);
    let t = '#EXTM3U\n';
    for (let i = 0; i < n; i++) t += `#EXTINF:1,\nbench/${i}.ts\n`;
    return playlist(res, t);
  }
  if (p.startsWith('/bench/')) {
    res.writeHead(200, { 'Content-Type': 'video/mp2t' });
    return res.end(segment(p, 64 * 1024));
  }
  if (p.startsWith('/missing/')) {
    res.writeHead(404, 'Gone Fishing');
    return res.end('no such segment');
  }
  if (p.endsWith('.ts')) {
    res.writeHead(200, { 'Content-Type': 'video/mp2t' });
    return res.end(segment(p, 1000));
  }
  res.writeHead(404);
  res.end();
});

server.on('connection', (socket) => {
  socket.acceptedBefore = accepted++;
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
