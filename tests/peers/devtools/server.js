// Stand-in DevTools HTTP endpoints, one port per behaviour, for the probe commands. Prints one JSON
// line {mode: port, ...} first. Modes: ok (a healthy browser: /json/version and a target list with
// a service worker that has no websocket address, an ignored member given twice), empty (an empty
// list), status502 / status503 / status404 (that status for every path, as a system-wide proxy or
// a stopped service answers), badjson, duplicate (a target naming `id` twice), missing (a target
// without `url`), huge (a 9 MiB list), never (accepts and never answers).
'use strict';
const http = require('http');
const net = require('net');

const version = { Browser: 'Chrome/999.0.0.0', 'Protocol-Version': '1.3' };
function targets(port) {
  return [
    { description: '', id: 'PAGE1', title: 'Room', type: 'page', url: 'https://www.tiktok.test/@a/live',
      webSocketDebuggerUrl: `ws://127.0.0.1:${port}/devtools/page/PAGE1`, extra: 1 },
    { id: 'SW1', title: 'Service Worker', type: 'service_worker', url: 'https://www.tiktok.test/sw.js' },
  ];
}

function jsonServer(handler) {
  return http.createServer((req, res) => {
    const [status, body] = handler(req, res);
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(body);
  });
}

const modes = {
  ok: (port) => jsonServer((req) => {
    if (req.url === '/json/version') return [200, JSON.stringify(version)];
    if (req.url === '/json' || req.url === '/json/list') {
      // An ignored member given twice does not spoil the list.
      const text = JSON.stringify(targets(port)).replace('"extra":1', '"extra":1,"extra":2');
      return [200, text];
    }
    return [404, '{}'];
  }),
  empty: () => jsonServer((req) => [200, req.url === '/json' ? '[]' : JSON.stringify(version)]),
  status502: () => jsonServer(() => [502, 'Bad Gateway']),
  status503: () => jsonServer(() => [503, 'Service Unavailable']),
  status404: () => jsonServer(() => [404, 'Not Found']),
  badjson: () => jsonServer(() => [200, '[{"id": "X", ']),
  duplicate: () => jsonServer(() => [200, '[{"id":"A","title":"t","type":"page","url":"u","id":"B"}]']),
  missing: () => jsonServer(() => [200, '[{"id":"A","title":"t","type":"page"}]']),
  // A list past the size any browser sends: 9 MiB of blanks after the opening bracket.
  huge: () => jsonServer(() => [200, '[' + ' '.repeat(9 << 20) + ']']),
  never: () => {
    const held = [];
    return net.createServer((sock) => { held.push(sock); sock.on('error', () => {}); });
  },
};

const ports = {};
let pending = Object.keys(modes).length;
for (const [mode, make] of Object.entries(modes)) {
  let server;
  const probe = net.createServer();
  // Learn a free port first, so that the ok targets can name their own port.
  probe.listen(0, '127.0.0.1', () => {
    const port = probe.address().port;
    probe.close(() => {
      server = make(port);
      server.listen(port, '127.0.0.1', () => {
        ports[mode] = port;
        if (--pending === 0) process.stdout.write(JSON.stringify(ports) + '\n');
      });
    });
  });
}
