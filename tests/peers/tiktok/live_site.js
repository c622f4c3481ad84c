'use strict';
// A loopback stand-in for the TikTok live site: the room page (with its SIGI_STATE script and a
// small script that opens the push channel, as the site's own page does) and the push channel,
// which sends the frames it is given as binary websocket messages. One port serves both. A room
// with a stream names its FLV address in the room data, where the site's page player takes it
// from; the page's script fetches the stream's start (so the tab's traffic shows the address).
//   const site = await startLiveSite({ state, frames }); ... site.url('/@host/live'); site.stop()
// `site.seen` lists every request with the host it was asked for.
const http = require('node:http');
const { WebSocketServer } = require('ws');
const { pushFrame, roomKinds } = require('./frames.js');

/** `stream`: the room's FLV address, or none for a room without a stream. */
function roomState(nickname = 'Peer Host', stream = '') {
  const liveRoom = { title: 'Peer live', liveRoomStats: { userCount: 42 } };
  // the site's pull data: a JSON text inside the room data
  if (stream) liveRoom.streamData = { pull_data: { stream_data: JSON.stringify({ data: { origin: { main: { flv: stream } } } }) } };
  return {
    LiveRoom: {
      liveRoomUserInfo: {
        user: { secUid: 'MS4wPEER', uniqueId: 'peerhost', nickname, roomId: '7400000000000000001', status: 2, signature: 'from the peer' },
        liveRoom,
      },
    },
  };
}

function roomPage(state) {
  // "</" inside the JSON would end the script early
  const json = JSON.stringify(state).replace(/</g, '\\u003c');
  return `<!doctype html><html><head><meta charset="utf-8"><title>Peer live</title>
<script id="SIGI_STATE" type="application/json">${json}</script></head>
<body><p>live</p><script>
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/webcast/im/push/?room=1');
ws.binaryType = 'arraybuffer';
try {
  const room = JSON.parse(document.getElementById('SIGI_STATE').textContent).LiveRoom.liveRoomUserInfo.liveRoom;
  const flv = JSON.parse(room.streamData.pull_data.stream_data).data.origin.main.flv;
  // the player's first bytes, then it lets go
  fetch(flv).then((r) => { const rd = r.body.getReader(); return rd.read().then(() => rd.cancel()); }).catch(() => {});
} catch (e) {}
</script></body></html>`;
}

/**
 * `stream`: the room's FLV address (see roomState); `frames`: Buffers sent one by one, `intervalMs`
 * apart, to each push connection; `closeAfterMs` ends a push connection that long after it opened
 * (0: never).
 */
function startLiveSite({ stream = '', state = roomState('Peer Host', stream), frames = [pushFrame(roomKinds())], intervalMs = 50, closeAfterMs = 0 } = {}) {
  const pushes = [];
  // every request as it came: {path, host} (the Host header names the site as the browser asked for it)
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ path: req.url, host: req.headers.host });
    if (req.url.startsWith('/@')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(roomPage(state));
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    seen.push({ path: req.url, host: req.headers.host });
    if (!req.url.startsWith('/webcast/im/push/')) return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      pushes.push(ws);
      let i = 0;
      const timers = [];
      const next = () => {
        if (ws.readyState !== ws.OPEN || i >= frames.length) return;
        ws.send(frames[i++], { binary: true });
        timers.push(setTimeout(next, intervalMs));
      };
      timers.push(setTimeout(next, intervalMs));
      if (closeAfterMs > 0) timers.push(setTimeout(() => ws.close(1000, 'bye'), closeAfterMs));
      ws.on('close', () => timers.forEach(clearTimeout));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        port,
        pushes,
        seen,
        url: (path) => `http://127.0.0.1:${port}${path}`,
        stop: () => new Promise((done) => {
          for (const ws of pushes) ws.terminate();
          wss.close();
          server.closeAllConnections?.();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = { startLiveSite, roomState, roomPage };
