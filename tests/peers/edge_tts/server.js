'use strict';
// Local stand-in for the read-aloud speech service: TLS websocket on loopback.
//
//   node server.js --certs DIR --cert server --audio FILE --values VALUES.json --client-token T
//                  --origin O --version V [--host H|auto|auto:NAME] --scenario NAME [--allow-foreign]
//                  [--chunk N] [--workers N] [--balance shared|rr] [--delay MS] [--quiet]
//
// Prints its port as the first line, then one JSON line per event ("upgrade", "reject",
// "config", "ssml", "sent"). The upgrade request of the core's client is checked byte for byte
// (header order and values, its key, connection id, muid and request token); a request whose
// Sec-MS-GEC-Version starts with "1-" is another client's, accepted only with --allow-foreign.
// Scenarios: ok, malformed, malformed-only, forbidden, close-after-request, silent-upgrade,
// close-after-ssml, no-end, reset, silence, partial-silence. On SIGUSR2 every serving process
// prints a "stats" line: its connections so far and the CPU time it has used.
const cluster = require('node:cluster');
const tls = require('node:tls');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const { secMsGec } = require('./token');

const opts = { cert: 'server', chunk: '4096', 'max-life': '600' };
for (let i = 2; i < process.argv.length; i++) {
  const k = process.argv[i].replace(/^--/, '');
  if (k === 'allow-foreign' || k === 'quiet') opts[k] = true;
  else opts[k] = process.argv[++i];
}
const values = JSON.parse(fs.readFileSync(opts.values, 'utf8'));
const audio = fs.readFileSync(opts.audio);
const chunk = Number(opts.chunk);
const scenario = opts.scenario || 'ok';

const UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 Safari/537.36 Edg/143.0.0.0';
const PATH = '/consumer/speech/synthesize/readaloud/edge/v1';
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const DATE = /^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{2} \d{4} \d{2}:\d{2}:\d{2} GMT\+0000 \(Coordinated Universal Time\)$/;
const SSML = /^<speak version='1\.0' xmlns='http:\/\/www\.w3\.org\/2001\/10\/synthesis' xml:lang='en-US'><voice name='([^'"<>&]*)'><prosody pitch='\+0Hz' rate='([^'"<>&]*)' volume='([^'"<>&]*)'>([^<>]*)<\/prosody><\/voice><\/speak>$/;

// --quiet (benchmarks) leaves the event lines out.
const emit = (event) => { if (!opts.quiet) process.stdout.write(JSON.stringify(event) + '\n'); };

function jsDate(d) {
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const p = (n) => String(n).padStart(2, '0');
  return `${days[d.getUTCDay()]} ${months[d.getUTCMonth()]} ${p(d.getUTCDate())} ${d.getUTCFullYear()} ` +
    `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())} GMT+0000 (Coordinated Universal Time)`;
}

// A timestamp of the client's must be the current UTC time (within a minute).
function checkDate(text) {
  if (!DATE.test(text)) return `timestamp ${JSON.stringify(text)} has the wrong form`;
  const now = Date.now();
  for (let s = -60; s <= 60; s++) if (jsDate(new Date(now + s * 1000)) === text) return null;
  return `timestamp ${JSON.stringify(text)} is not the current time`;
}

// Checks the core client's upgrade request; returns null or the first difference.
function checkStrict(lines, query) {
  if (query.get('TrustedClientToken') !== opts['client-token']) return 'wrong TrustedClientToken';
  if (!UUID4.test(query.get('ConnectionId') || '')) return 'ConnectionId is not a random UUID';
  const now = Math.floor(Date.now() / 1000);
  const accepted = [now, now - Number(values.window_seconds)].map((t) => secMsGec(t, opts['client-token'], values));
  if (!accepted.includes(query.get('Sec-MS-GEC'))) return `wrong Sec-MS-GEC ${query.get('Sec-MS-GEC')}, expected ${accepted[0]}`;
  if (query.get('Sec-MS-GEC-Version') !== '2-' + opts.version) return 'wrong Sec-MS-GEC-Version';
  const key = (lines[9] || '').replace(/^Sec-WebSocket-Key: /, '');
  const kb = Buffer.from(key, 'base64');
  if (kb.length !== 16 || kb.toString('base64') !== key || kb[6] >> 4 !== 4 || (kb[8] & 0xc0) !== 0x80)
    return 'Sec-WebSocket-Key is not the base64 of a random UUID';
  const expected = [
    `GET ${PATH}?TrustedClientToken=${opts['client-token']}&ConnectionId=${query.get('ConnectionId')}` +
      `&Sec-MS-GEC=${query.get('Sec-MS-GEC')}&Sec-MS-GEC-Version=2-${opts.version} HTTP/1.1`,
    `User-Agent: ${UA}`,
    `Origin: ${opts.origin}`,
    'Pragma: no-cache',
    'Cache-Control: no-cache',
    'Accept-Language: en-US,en;q=0.9',
    'Accept-Encoding: gzip, deflate, br, zstd',
    /^Cookie: muid=[0-9A-F]{32};$/,
    'Sec-WebSocket-Version: 13',
    `Sec-WebSocket-Key: ${key}`,
    'Connection: Upgrade',
    'Upgrade: websocket',
    `Host: ${opts.host}`,
  ];
  if (lines.length !== expected.length + 2 || lines[lines.length - 1] !== '' || lines[lines.length - 2] !== '')
    return `the request has ${lines.length - 2} lines, expected ${expected.length}`;
  for (let i = 0; i < expected.length; i++) {
    const e = expected[i];
    if (e instanceof RegExp ? !e.test(lines[i]) : lines[i] !== e)
      return `line ${i + 1} is ${JSON.stringify(lines[i])}, expected ${JSON.stringify(String(e))}`;
  }
  return null;
}

function checkConfig(text) {
  const m = /^X-Timestamp:([^\r\n]*)\r\n/.exec(text);
  if (!m) return 'the configuration frame does not start with X-Timestamp';
  const bad = checkDate(m[1]);
  if (bad) return bad;
  const expected = `X-Timestamp:${m[1]}\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n` +
    '{"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"false","wordBoundaryEnabled":"true"},' +
    '"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}}\r\n';
  return text === expected ? null : `configuration frame ${JSON.stringify(text)} differs`;
}

function parseSsml(text) {
  const m = /^X-RequestId:([^\r\n]*)\r\nContent-Type:application\/ssml\+xml\r\nX-Timestamp:([^\r\n]*)Z\r\nPath:ssml\r\n\r\n([^]*)$/.exec(text);
  if (!m) return { error: `SSML frame ${JSON.stringify(text)} has the wrong form` };
  if (!UUID4.test(m[1])) return { error: 'X-RequestId is not a random UUID' };
  const bad = checkDate(m[2]);
  if (bad) return { error: bad };
  const d = SSML.exec(m[3]);
  if (!d) return { error: `SSML document ${JSON.stringify(m[3])} has the wrong form` };
  return { requestId: m[1], voice: d[1], rate: d[2], volume: d[3], text: d[4] };
}

function audioFrame(requestId, payload, headerText) {
  const header = Buffer.from(headerText ??
    `X-RequestId:${requestId}\r\nContent-Type:audio/mpeg\r\nX-StreamId:${requestId}\r\nPath:audio\r\n`);
  const len = Buffer.alloc(2);
  len.writeUInt16BE(header.length);
  return Buffer.concat([len, header, payload]);
}

function textFrame(requestId, pathName, body) {
  return `X-RequestId:${requestId}\r\nContent-Type:application/json; charset=utf-8\r\n` +
    `X-Timestamp:${new Date().toISOString()}\r\nPath:${pathName}\r\n\r\n${body}`;
}

function sendAudio(ws, requestId, upTo = audio.length) {
  let first = true;
  for (let off = 0; off < upTo; off += chunk) {
    const frame = audioFrame(requestId, audio.subarray(off, Math.min(off + chunk, upTo)));
    if (first && frame.length > 64) {
      // One message in two fragments, as a long message may arrive.
      ws.send(frame.subarray(0, 40), { binary: true, fin: false });
      ws.send(frame.subarray(40), { binary: true, fin: true });
      first = false;
    } else {
      ws.send(frame, { binary: true });
    }
  }
}

function sendMalformed(ws, requestId) {
  const junk = Buffer.from('not audio at all, Path:audio\r\n');
  ws.send(Buffer.from([0x00]), { binary: true });                          // one byte
  const nine = Buffer.concat([Buffer.from([0, 9]), Buffer.from('Path:audi'), Buffer.from('o\r\n'), junk]);
  ws.send(nine, { binary: true });                                          // header length 9
  const long = Buffer.concat([Buffer.from([0, 200]), Buffer.from('Path:audio\r\n'), junk]);
  ws.send(long, { binary: true });                                          // header longer than the message
  ws.send(audioFrame(requestId, junk, `X-RequestId:${requestId}\r\nPath:other\r\n`), { binary: true });
  ws.send(audioFrame(requestId, Buffer.alloc(0)), { binary: true });        // valid header, no payload
  ws.send(textFrame(requestId, 'audio.metadata', '{"Metadata":[]}'));       // text without the end marker
}

function runSession(ws, foreign, requestId) {
  const turnEnd = () => ws.send(textFrame(requestId, 'turn.end', '{}'));
  ws.send(textFrame(requestId, 'turn.start', '{"context":{"serviceTag":"local"}}'));
  switch (scenario) {
    case 'ok':
      sendAudio(ws, requestId);
      turnEnd();
      break;
    case 'malformed':
      sendMalformed(ws, requestId);
      sendAudio(ws, requestId, Math.floor(audio.length / 2));
      ws.ping();
      sendMalformed(ws, requestId);
      ws.send(audioFrame(requestId, audio.subarray(Math.floor(audio.length / 2))), { binary: true });
      turnEnd();
      break;
    case 'malformed-only':
      sendMalformed(ws, requestId);
      turnEnd();
      break;
    case 'close-after-ssml':
      ws.close(1000);
      break;
    case 'no-end':
      sendAudio(ws, requestId);
      ws.close(1000);
      break;
    case 'reset':
      sendAudio(ws, requestId, Math.floor(audio.length / 2));
      setTimeout(() => ws.terminate(), 50);
      break;
    case 'partial-silence':
      sendAudio(ws, requestId, Math.floor(audio.length / 2));
      break;
    case 'silence':
      break;
  }
  emit({ event: 'sent', scenario });
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
const sockets = new Set();
let connections = 0;

// A plain HTTP answer to the upgrade; the head and the body are written as bytes (latin1).
function refuse(socket, status, reason, body, extra = '') {
  const b = Buffer.from(body, 'latin1');
  const head = `HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain; charset=utf-8\r\n${extra}` +
    `Content-Length: ${b.length}\r\nConnection: close\r\n\r\n`;
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), b]));
}

function onRequest(socket, head, rest) {
  const lines = head.split('\r\n');
  const m = /^GET ([^ ?]*)\?([^ ]*) HTTP\/1\.1$/.exec(lines[0]);
  const query = new URLSearchParams(m ? m[2] : '');
  const foreign = (query.get('Sec-MS-GEC-Version') || '').startsWith('1-');
  emit({ event: 'upgrade', request: head, foreign, resumed: socket.isSessionReused() });
  if (scenario === 'close-after-request') return socket.destroy();
  if (scenario === 'silent-upgrade') return;
  if (scenario === 'forbidden')
    return refuse(socket, 403, 'Forbidden', 'token expired \xff', 'X-Reason: expired\r\nX-Bytes: \xe9\r\n');
  let reason = !m || m[1] !== PATH ? 'wrong path' : null;
  if (!reason) {
    if (foreign && opts['allow-foreign'])
      reason = query.get('TrustedClientToken') ? null : 'missing TrustedClientToken';
    else reason = checkStrict(lines, query);
  }
  if (reason) {
    emit({ event: 'reject', reason });
    return refuse(socket, 400, 'Bad Request', reason);
  }
  const headers = {};
  for (const line of lines.slice(1)) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  const req = { method: 'GET', url: lines[0].split(' ')[1], headers, socket };
  wss.handleUpgrade(req, socket, rest, (ws) => {
    ws.on('error', () => {});
    socket.resume();
    let stage = 0;
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      if (stage === 0) {
        stage = 1;
        const bad = isBinary ? 'binary configuration frame' : foreign ? (text.includes('Path:speech.config') ? null : 'no speech.config') : checkConfig(text);
        emit({ event: 'config', text, error: bad });
        if (bad) return ws.close(1008, 'bad configuration');
      } else if (stage === 1) {
        stage = 2;
        const s = isBinary ? { error: 'binary SSML frame' } : foreign ? (text.includes('Path:ssml') ? { requestId: crypto.randomUUID() } : { error: 'no ssml' }) : parseSsml(text);
        emit({ event: 'ssml', frame: text, ...s });
        if (s.error) return ws.close(1008, 'bad ssml');
        const id = s.requestId.replace(/-/g, '');
        const delay = Number(opts.delay || 0);  // the service's time to synthesize, for benchmarks
        if (delay > 0) setTimeout(() => runSession(ws, foreign, id), delay);
        else runSession(ws, foreign, id);
      }
    });
  });
}

// The Host header to expect: --host H as given; auto (the default) is localhost and the port;
// auto:NAME is NAME and the port.
function expectedHost(port) {
  const h = opts.host || 'auto';
  if (h === 'auto') return `localhost:${port}`;
  if (h.startsWith('auto:')) return `${h.slice(5)}:${port}`;
  return h;
}

function serve() {
  const server = tls.createServer({
    key: fs.readFileSync(path.join(opts.certs, `${opts.cert}.key`)),
    cert: fs.readFileSync(path.join(opts.certs, `${opts.cert}.pem`)),
    // Workers share one set of ticket keys, as the servers behind one service address do, so a
    // resumption ticket issued by one worker is accepted by all.
    ...(process.env.EDGE_TTS_PEER_TICKET_KEYS ? { ticketKeys: Buffer.from(process.env.EDGE_TTS_PEER_TICKET_KEYS, 'hex') } : {}),
  }, (socket) => {
    connections++;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) {
        if (buf.length > 65536) socket.destroy();
        return;
      }
      socket.off('data', onData);
      socket.pause();
      onRequest(socket, buf.subarray(0, end + 4).toString('latin1'), buf.subarray(end + 4));
    };
    socket.on('data', onData);
  });
  server.on('tlsClientError', () => {});
  server.listen(Number(opts.port || 0), '127.0.0.1', () => {
    const port = server.address().port;
    opts.host = expectedHost(port);
    if (!cluster.isWorker) process.stdout.write(`${port}\n`);
  });
  return server;
}

// With --workers N (benchmarks) N processes share the port, so that the peer is not what limits
// many concurrent clients; their event lines go to the same standard output.
const workers = Number(opts.workers || 0);
if (workers > 0 && cluster.isPrimary) {
  // --balance rr: the primary accepts and hands the connections out in turn; shared (the default):
  // the workers accept from one shared socket.
  cluster.schedulingPolicy = opts.balance === 'rr' ? cluster.SCHED_RR : cluster.SCHED_NONE;
  const getPort = () => new Promise((resolve) => {
    const probe = require('node:net').createServer().listen(0, '127.0.0.1', () => {
      const p = probe.address().port;
      probe.close(() => resolve(p));
    });
  });
  const ticketKeys = crypto.randomBytes(48).toString('hex');
  getPort().then((port) => {
    let ready = 0;
    for (let i = 0; i < workers; i++) {
      const w = cluster.fork({ EDGE_TTS_PEER_PORT: String(port), EDGE_TTS_PEER_TICKET_KEYS: ticketKeys });
      w.on('listening', () => {
        if (++ready === workers) process.stdout.write(`${port}\n`);
      });
    }
  });
  const stopAll = () => {
    for (const w of Object.values(cluster.workers)) w.process.kill('SIGTERM');
    process.exit(0);
  };
  process.on('SIGTERM', stopAll);
  process.on('SIGINT', stopAll);
  process.on('SIGUSR2', () => {
    for (const w of Object.values(cluster.workers)) w.process.kill('SIGUSR2');
  });
  setTimeout(stopAll, Number(opts['max-life']) * 1000).unref();
} else {
  if (cluster.isWorker) {
    opts.port = process.env.EDGE_TTS_PEER_PORT;
    opts.host = expectedHost(opts.port);
  }
  const server = serve();
  const stop = () => {
    for (const s of sockets) s.destroy();
    server.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // SIGUSR2: one line with the connections served and the CPU time used so far.
  process.on('SIGUSR2', () => {
    const u = process.cpuUsage();
    process.stdout.write(JSON.stringify({ event: 'stats', pid: process.pid, connections, cpu_ms: (u.user + u.system) / 1000 }) + '\n');
  });
  setTimeout(stop, Number(opts['max-life']) * 1000).unref();
}
