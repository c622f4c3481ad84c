// A Gradio-style speech server on loopback for the Fish-Speech and CosyVoice clients.
// Usage: node gradio_server.js [--port N]. Prints {"port": n}, then one JSON line per request.
//
// Fish-Speech: POST /gradio_api/call/partial -> {event_id}; GET .../partial/<id> -> event stream
// whose last "data: " line names /gradio_api/file=/tmp/fish/<id>.wav (a WAV of a tone).
// CosyVoice: POST /gradio_api/upload?upload_id=<id> (multipart, field "files") -> [server path];
// POST /gradio_api/call/generate_audio -> {event_id}, refused with 500 when its reference names an
// upload this server does not hold; GET .../generate_audio/<id> -> event stream whose result is
// <this server>/gradio_a/gradio_api/file=/tmp/cosy/<id>/playlist.m3u8 (three segments).
// Test routes: GET /__peer/requests, POST /__peer/script {path, answers}, POST /__peer/forget
// (drops every upload, as a restarted server would).
'use strict';
const http = require('http');
const crypto = require('crypto');
const { toneWav, createControl, serve, listen, argValue } = require('./common');

const control = createControl();
const uploads = new Map(); // server path -> bytes
const events = new Map(); // event id -> {kind, text}
let next = 1;

/** Segment bytes: a name then filler, so the saved file shows order and completeness. */
function segment(id, i) {
  const head = Buffer.from(`\xff\xfbseg${i}:${id}:`, 'latin1');
  const b = Buffer.alloc(2048);
  head.copy(b);
  for (let k = head.length; k < b.length; k++) b[k] = (k * 13 + i) & 0xff;
  return b;
}

function parseMultipart(type, body) {
  const m = /boundary=(.+)$/.exec(type || '');
  if (!m) return null;
  const sep = Buffer.from('--' + m[1]);
  const start = body.indexOf(sep);
  const headEnd = body.indexOf('\r\n\r\n', start);
  const end = body.indexOf(Buffer.from('\r\n--' + m[1] + '--'), headEnd);
  if (start !== 0 || headEnd < 0 || end < 0) return null;
  const head = body.subarray(start + sep.length + 2, headEnd).toString('utf8');
  const name = /name="([^"]*)"/.exec(head);
  const filename = /filename="([^"]*)"/.exec(head);
  const ctype = /Content-Type: (.*)/i.exec(head);
  return {
    field: name && name[1],
    filename: filename && decodeURIComponent(filename[1]),
    contentType: ctype && ctype[1].trim(),
    content: body.subarray(headEnd + 4, end),
  };
}

const server = http.createServer(serve(async (req, res, body) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const p = url.pathname;
  if (control.handle(p, body, res)) return;
  if (p === '/__peer/forget') {
    uploads.clear();
    res.writeHead(204);
    return res.end();
  }
  const entry = { method: req.method, path: p, query: url.search, headers: req.headers };
  if (req.headers['content-type'] === 'application/json') entry.json = JSON.parse(body.toString('utf8') || 'null');
  const origin = `http://${req.headers.host}`;
  const json = (status, v) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(v));
  };

  if (p === '/gradio_api/upload' && req.method === 'POST') {
    const part = parseMultipart(req.headers['content-type'], body);
    entry.upload = part && { field: part.field, filename: part.filename, contentType: part.contentType, size: part.content.length, sha1: crypto.createHash('sha1').update(part.content).digest('hex') };
    control.record(entry);
    if (control.scripted(p, req, res)) return;
    if (!part || part.field !== 'files') return json(400, { error: 'no files' });
    const serverPath = `/tmp/gradio/${url.searchParams.get('upload_id')}/${part.filename}`;
    uploads.set(serverPath, part.content);
    return json(200, [serverPath]);
  }
  const call = /^\/gradio_api\/call\/(partial|generate_audio)$/.exec(p);
  if (call && req.method === 'POST') {
    control.record(entry);
    if (control.scripted(p, req, res)) return;
    const data = entry.json && entry.json.data;
    if (!Array.isArray(data)) return json(422, { error: 'no data' });
    const id = `ev${next++}`;
    if (call[1] === 'partial') {
      const result = [{ path: `/tmp/fish/${id}.wav`, url: `${origin}/gradio_api/file=/tmp/fish/${id}.wav`, orig_name: 'audio.wav' }];
      events.set(id, `event: generating\ndata: null\n\nevent: complete\ndata: ${JSON.stringify(result)}\n\n`);
      return json(200, { event_id: id });
    }
    const ref = data[4];
    if (ref && !ref.url && !uploads.has(ref.path)) return json(500, { error: `unknown file ${ref.path}` });
    const result = [{ url: `${origin}/gradio_a/gradio_api/file=/tmp/cosy/${id}/playlist.m3u8`, is_stream: true }];
    events.set(id, `event: generating\ndata: null\n\nevent: complete\ndata: ${JSON.stringify(result)}\n\n`);
    return json(200, { event_id: id });
  }
  const stream = /^\/gradio_api\/call\/(partial|generate_audio)\/(.+)$/.exec(p);
  if (stream) {
    control.record(entry);
    if (control.scripted(`/gradio_api/call/${stream[1]}/`, req, res)) return;
    const text = events.get(stream[2]);
    if (!text) return json(404, { error: 'no such event' });
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    return res.end(text);
  }
  const fish = /^\/gradio_api\/file=\/tmp\/fish\/(.+)\.wav$/.exec(p);
  if (fish) {
    control.record(entry);
    if (control.scripted('/gradio_api/file=', req, res)) return;
    res.writeHead(200, { 'content-type': 'audio/wav' });
    return res.end(toneWav());
  }
  const cosy = /^\/gradio_api\/file=\/tmp\/cosy\/([^/]+)\/(playlist\.m3u8|seg(\d)\.mp3)$/.exec(p);
  if (cosy) {
    control.record(entry);
    if (cosy[2] === 'playlist.m3u8') {
      res.writeHead(200, { 'content-type': 'application/vnd.apple.mpegurl' });
      return res.end('#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg0.mp3\n#EXTINF:1.0,\nseg1.mp3\n#EXTINF:1.0,\nseg2.mp3\n#EXT-X-ENDLIST\n');
    }
    res.writeHead(200, { 'content-type': 'audio/mpeg' });
    return res.end(segment(cosy[1], Number(cosy[3])));
  }
  control.record(entry);
  json(404, { error: 'not found' });
}));

listen(server, Number(argValue('--port', 0)));
