// Shared parts of the speech-server peers: a WAV of a tone, request recording, scripted answers
// and the hello line. Control routes (under /__peer/) are for the tests only.
'use strict';

/** A mono 16-bit PCM WAV of `ms` milliseconds of a tone. */
function toneWav(ms = 400, hz = 440, rate = 16000) {
  const n = Math.round((rate * ms) / 1000);
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * 12000), 44 + i * 2);
  return b;
}

/**
 * Recorded requests and scripted answers. A script entry answers the next request to its path:
 * {status, body?, type?} or {destroy: true} (the connection is dropped without an answer).
 */
function createControl() {
  const requests = [];
  const scripts = new Map();
  return {
    requests,
    record(entry) {
      requests.push(entry);
      process.stdout.write(JSON.stringify(entry) + '\n');
    },
    /** true when a scripted answer was given */
    scripted(pathname, req, res) {
      const list = scripts.get(pathname);
      if (!list || !list.length) return false;
      const a = list.shift();
      if (a.destroy) {
        req.socket.destroy();
        return true;
      }
      res.writeHead(a.status, { 'content-type': a.type || 'text/plain' });
      res.end(a.body || '');
      return true;
    },
    /** handles /__peer/ routes; true when it did */
    handle(pathname, body, res) {
      if (pathname === '/__peer/requests') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(requests));
        return true;
      }
      if (pathname === '/__peer/script') {
        const { path, answers } = JSON.parse(body.toString('utf8'));
        scripts.set(path, (scripts.get(path) || []).concat(answers));
        res.writeHead(204);
        res.end();
        return true;
      }
      return false;
    },
  };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

/** A request handler that gets the whole body; a handler that throws answers 500 and the peer lives on. */
function serve(handler) {
  return async (req, res) => {
    const body = await readBody(req);
    try {
      await handler(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(e && e.message));
    }
  };
}

/** Listens on 127.0.0.1 and prints the hello line {"port": n}. */
function listen(server, port) {
  server.listen(port, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
  process.on('SIGTERM', () => process.exit(0));
}

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}

module.exports = { toneWav, createControl, serve, listen, argValue };
