'use strict';
// Local stand-in for the live site's room pages: plain HTTP on loopback.
//
//   node room_server.js --room ROOM_ID --unique UNIQUE_ID --ttwid TTWID
//
// Prints {"port": P} as its first line, then {"event":"request", path, rawHeaders} for every
// request (header names and values in the order received). Pages (the room's data sits inside
// string-escaped JSON, as on the site):
//   /live            a live room; Set-Cookie ttwid=TTWID (and another cookie before it)
//   /live-no-stream  a live room whose stream addresses are empty
//   /live-two-ttwid  the same with two ttwid cookies, "first-one" then TTWID
//   /no-ttwid        a live room without a ttwid cookie
//   /redirect        302 to /live, setting ttwid=from-redirect on the way
//   /ended           an ended live (room status 4): the anchor object
//   /status41        a live room (status 2) whose page also holds "status":41 elsewhere
//   /mega            a live room inside 3 MB of page, with a 1 MB room title
//   /no-unique-id    a live room without the visitor id
//   /captcha         a page without the room's data
//   /probe           a page that tries to reach the core and reports what it found to /report
//                    ({"event":"report", body})
//   anything else    404 with a short page
const http = require('node:http');

const opts = {};
for (let i = 2; i < process.argv.length; i++) opts[process.argv[i].replace(/^--/, '')] = process.argv[++i];
const emit = (e) => process.stdout.write(JSON.stringify(e) + '\n');

// JSON text as the site embeds it in a script string (backslashes doubled, quotes escaped).
const esc = (s) => s.replace(/\\/g, '\\\\').replace(/"/g, '\\"');

function roomObject({ status = 2, title = '好物推荐', extra = '', stream = true } = {}) {
  const media = stream ? `{"SD1":"http://127.0.0.1:${server.address().port}/media/live.mp4"}` : '{}'
  // The room's members up to toolbar_data, which sits inside the room object on the site.
  return esc(
    `{"id_str":"${opts.room}","status":${status},"status_str":"${status}","title":${JSON.stringify(title)},` +
      '"user_count_str":"1.2万","owner":{"id_str":"99887766","nickname":"主播小美",' +
      '"avatar_thumb":{"url_list":["https://p3.example.test/avatar.jpeg"]},"signature":"每天晚八点"},' +
      '"stats":{"total_user_str":"3.4万"},"signature":"room-sig",' +
      `"stream_url":{"hls_pull_url_map":{},"flv_pull_url":${media}}${extra},` +
      '"toolbar_data":{"entrance_list":[{"group_id":1}]}}',
  );
}

function page(state, pad = '') {
  return '<!DOCTYPE html><html><head><meta charset="utf-8"><title>抖音直播</title></head><body>' +
    pad + `<script>self.__pace_f.push([1,"${state}"])</script></body></html>`;
}

function livePage(room, { unique = true } = {}) {
  const anchor = esc('{"id_str":"99887766","nickname":"主播小美","open_id_str":"abc"}');
  const tail = unique ? esc(`,"user_unique_id":"${opts.unique}"}`) : esc('}');
  return `${esc('{"state":{"roomStore":{"roomInfo":{"room":')}${room}${esc(',"anchor":')}${anchor}${esc('}}}')}${tail}`;
}

function endedPage() {
  const room = esc(`{"id_str":"${opts.room}","status":4,"status_str":"4","toolbar_data":{}}`);
  const anchor = esc('{"id_str":"99887766","nickname":"主播小美","avatar_thumb":{"url_list":["https://p3.example.test/a.jpeg"]},' +
    '"signature":"明天见","open_id_str":"abc"}');
  return esc('{"state":{"roomStore":{"roomInfo":{"room":') + room + esc(',"anchor":') + anchor + esc('}}}}');
}

const cookie = (v) => `ttwid=${v}; Path=/; Domain=127.0.0.1; Max-Age=31536000; HttpOnly; SameSite=None`;

const server = http.createServer((req, res) => {
  emit({ event: 'request', path: req.url, rawHeaders: req.rawHeaders });
  const html = (body, cookies = [], status = 200) => {
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'set-cookie': cookies });
    res.end(body);
  };
  const p = req.url.split('?')[0];
  const other = '__ac_nonce=0123456789abcdef; Path=/';
  switch (p) {
    case '/live': return html(page(livePage(roomObject())), [other, cookie(opts.ttwid)]);
    case '/live-no-stream': return html(page(livePage(roomObject({ stream: false }))), [other, cookie(opts.ttwid)]);
    case '/live-two-ttwid': return html(page(livePage(roomObject())), [cookie('first-one'), other, cookie(opts.ttwid)]);
    case '/no-ttwid': return html(page(livePage(roomObject())), [other]);
    case '/redirect':
      res.writeHead(302, { location: '/live', 'set-cookie': [cookie('from-redirect')] });
      return res.end();
    case '/ended': return html(page(endedPage()), [cookie(opts.ttwid)]);
    case '/status41': return html(page(livePage(roomObject({ extra: ',"linkmic":{"status":41}' }))), [cookie(opts.ttwid)]);
    case '/mega': {
      const pad = `<div>${'<p>直播好物推荐</p>'.repeat(120000)}</div>`;
      return html(page(livePage(roomObject({ title: '长'.repeat(350000) })), pad), [cookie(opts.ttwid)]);
    }
    case '/no-unique-id': return html(page(livePage(roomObject(), { unique: false })), [cookie(opts.ttwid)]);
    case '/captcha': return html('<html><body><div id="captcha">请完成验证</div></body></html>', [cookie(opts.ttwid)]);
    case '/probe':
      return html('<!DOCTYPE html><html><head><title>probe</title></head><body><script>(async () => {' +
        'const r = { handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvany),' +
        ' key: typeof window.__TOLVANY_KEY__, events: typeof window.__tolvany_events };' +
        "try { const x = await fetch('app://localhost/__tolvany/call', { method: 'POST', body: JSON.stringify({ cmd: 'greet_you', name: 'probe', callback: 1, error: 2 }) });" +
        " r.call = 'answered ' + x.status + ' ' + (await x.text()); } catch (e) { r.call = 'failed: ' + e; }" +
        "fetch('/report', { method: 'POST', body: JSON.stringify(r) }); })();</script></body></html>");
    case '/report': {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        emit({ event: 'report', body: JSON.parse(body) });
        res.writeHead(204).end();
      });
      return undefined;
    }
    case '/media/live.mp4':
      res.writeHead(404).end();
      return undefined;
    default: return html('<html><body>404 Not Found</body></html>', [], 404);
  }
});

server.listen(0, '127.0.0.1', () => emit({ port: server.address().port }));
