// IP-information and IP-echo stand-in. Answers each channel's path with the caller's address as
// seen by this server (so a test can tell which proxy server made the connection) and echoes the
// request details. Usage: node server.js [ok|status500|text]; prints the chosen port first.
'use strict';
const http = require('http');

const mode = process.argv[2] || 'ok';

function reply(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': mode === 'text' ? 'text/plain' : 'application/json' });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://peer');
  const ip = req.socket.remoteAddress.replace(/^::ffff:/, '');
  const seen = {
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    userAgent: req.headers['user-agent'] || null,
  };
  if (mode === 'text') return reply(res, 200, 'not json');
  const status = mode === 'status500' ? 500 : 200;
  switch (url.pathname) {
    case '/sys/config/ip/get-visitor-ip':
      return reply(res, status, { code: 0, data: { ip, country_name: 'Testland' }, seen });
    case '/json':
      return reply(res, status, { ip, country: 'TL', seen });
    case '/api/mbbrowser/clientinfo':
      return reply(res, status, { data: { clientip: ip, ip_data: { country: 'Testland' } }, seen });
    case '/ip':
      return reply(res, 200, { origin: ip });
    default:
      return reply(res, 404, { error: 'not found', seen });
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
