// Stand-in TikTok site for the stream-address lookup: room pages over HTTP and the room-information
// interface over HTTPS (certificate of the test CA in the folder given as first argument). Prints
// {"page": port, "api": port} first, then one JSON event per request: {event:"request", side,
// path, query, rawHeaders}. Page paths: /room/<name> (see `pages`); the interface answers by room id
// (see `answers`).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');

const certDir = process.argv[2];

function sigi(user, room) {
  const state = { LiveRoom: { liveRoomUserInfo: { user, liveRoom: room } } };
  return `<html><head><script id="SIGI_STATE" type="application/json">${JSON.stringify(state)}</script>` +
    '<script>var other = 1;</script></head><body>PAGE-MARKER</body></html>';
}

const fullUser = { roomId: '7001', nickname: 'Nick', signature: 'Sig', avatarLarger: 'https://img.test/a.jpg',
  uniqueId: 'host_1', secUid: 'SEC1' };
const fullRoom = { title: 'Live!', status: 2, liveRoomStats: { enterCount: 120, userCount: 33 } };
const inner = JSON.stringify({ data: { origin: { main: { flv: 'https://pull.test/inner.flv', hls: 'https://pull.test/inner.m3u8' } } } });

const pages = {
  full: sigi(fullUser, fullRoom),
  regex: '<html><script>window.x = {"roomId" : "7312", "other": 1}</script></html>',
  counts: sigi({ roomId: '7002' }, { status: 1.5, liveRoomStats: { enterCount: -4, userCount: 2.5 } }),
  embedded: sigi({ roomId: '7003', nickname: 7 }, { streamData: { pull_data: { stream_data: inner } } }),
  embeddedText: sigi({ roomId: '7003' }, { streamData: JSON.stringify({ pull_data: { stream_data: inner } }) }),
  nothing: sigi({ roomId: '7004' }, {}),
  outerBad: sigi({ roomId: '7004' }, { streamData: '{not json' }),
  innerMissing: sigi({ roomId: '7004' }, { streamData: { pull_data: { stream_data: 5 } } }),
  innerBad: sigi({ roomId: '7004' }, { streamData: { pull_data: { stream_data: '[1,' } } }),
  oddId: sigi({ roomId: '7005&aid=1 x#' }, {}),
  badApi: sigi({ roomId: '7006' }, {}),
  noId: '<html>' + 'PAGE-MARKER '.repeat(1000) + '</html>',
};

// Interface answers by room id, as raw JSON text so that member order is what the test reads.
const answers = {
  '7001': '{"data":{"stream_url":{"flv_pull_url":{"FULL_HD1":5,"HD1":"https://pull.test/hd.flv","SD1":"https://pull.test/sd.flv"},"hls_pull_url":"https://pull.test/live.m3u8"}}}',
  '7312': '{"data":{"stream_url":{"flv_pull_url":{"SD1":"https://pull.test/7312.flv"}}}}',
  '7002': '{"data":{"stream_url":{}}}',
  '7003': '{"status_code":0}',
  '7004': '{"data":{}}',
  '7005&aid=1 x#': '{"data":{"stream_url":{"hls_pull_url":"https://pull.test/odd.m3u8"}}}',
  '7006': 'not json at all',
};

function record(side, req) {
  const url = new URL(req.url, 'http://peer');
  process.stdout.write(JSON.stringify({ event: 'request', side, path: url.pathname, rawQuery: url.search,
    query: Object.fromEntries(url.searchParams), rawHeaders: req.rawHeaders }) + '\n');
  return url;
}

const pageServer = http.createServer((req, res) => {
  const url = record('page', req);
  const name = url.pathname.replace(/^\/room\//, '');
  if (!(name in pages)) { res.writeHead(404); return res.end('no such room'); }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(pages[name]);
});

const apiServer = https.createServer({
  key: fs.readFileSync(path.join(certDir, 'server.key')),
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
}, (req, res) => {
  const url = record('api', req);
  const id = url.searchParams.get('room_id');
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(id in answers ? answers[id] : '{}');
});

let up = 0;
function ready() {
  if (++up === 2) process.stdout.write(JSON.stringify({ page: pageServer.address().port, api: apiServer.address().port }) + '\n');
}
pageServer.listen(0, '127.0.0.1', ready);
apiServer.listen(0, '127.0.0.1', ready);
