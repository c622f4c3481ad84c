// A GPT-SoVITS-style speech server on loopback. Usage: node gpt_sovits_server.js [--port N].
// Prints {"port": n}, then one JSON line per request. POST /tts (JSON) answers a WAV of a tone;
// GET /ref/<name> serves a reference recording (for clients that fetch one first).
// Test routes: GET /__peer/requests, POST /__peer/script {path, answers}.
'use strict';
const http = require('http');
const { toneWav, createControl, serve, listen, argValue } = require('./common');

const control = createControl();

const server = http.createServer(serve(async (req, res, body) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const p = url.pathname;
  if (control.handle(p, body, res)) return;
  const entry = { method: req.method, path: p, query: url.search, headers: req.headers };
  if (p === '/tts' && req.method === 'POST') {
    // Member order as sent: JSON.parse keeps it.
    try {
      entry.json = JSON.parse(body.toString('utf8'));
      entry.keys = Object.keys(entry.json);
    } catch {
      entry.invalid = true;
    }
    control.record(entry);
    if (control.scripted(p, req, res)) return;
    if (entry.invalid || !entry.json.text || !entry.json.ref_audio_path) {
      res.writeHead(400, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ message: 'text and ref_audio_path are required' }));
    }
    res.writeHead(200, { 'content-type': 'audio/wav' });
    return res.end(toneWav(300, 330));
  }
  if (p.startsWith('/ref/')) {
    control.record(entry);
    if (control.scripted('/ref/', req, res)) return;
    res.writeHead(200, { 'content-type': 'audio/wav' });
    return res.end(toneWav(200, 550));
  }
  control.record(entry);
  res.writeHead(404, { 'content-type': 'application/json' });
  res.end('{"message":"not found"}');
}));

listen(server, Number(argValue('--port', 0)));
