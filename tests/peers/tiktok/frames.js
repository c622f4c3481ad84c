'use strict';
// Builds the TikTok push frames with the page's own schema file (ui/connectors/tiktok/tiktok.proto),
// and wraps them the way DevTools reports a received websocket frame.
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const protobuf = require('protobufjs');
const Long = require('long');

protobuf.util.Long = Long;
protobuf.configure();

const repo = path.resolve(__dirname, '../../..');
const proto = fs.readFileSync(path.join(repo, 'ui/connectors/tiktok/tiktok.proto'), 'utf8');
const root = protobuf.parse(proto, { keepCase: true }).root;
const T = (n) => root.lookupType(`tiktok.${n}`);
const types = {
  PushFrame: T('PushFrame'), Response: T('Response'), Message: T('Message'),
  WebcastChatMessage: T('ChatMessage'), WebcastLikeMessage: T('LikeMessage'),
  WebcastGiftMessage: T('GiftMessage'), WebcastMemberMessage: T('MemberMessage'),
  WebcastStreamStatusMessage: T('StreamStatusMessage'), WebcastRoomMessage: T('RoomMessage'),
};

// One body by its method; `body` is a plain object of the schema (64-bit values as decimal texts).
// A method without a schema takes `body.raw` (hex) as it is.
function encodeBody(method, body) {
  const t = types[method];
  if (!t) return Buffer.from(body.raw || '', 'hex');
  return Buffer.from(t.encode(t.fromObject(body)).finish());
}

function responseBytes(messages) {
  return Buffer.from(types.Response.encode(types.Response.fromObject({
    messagesList: messages.map((m) => ({ method: m.method, payload: encodeBody(m.method, m.body || {}), msgId: m.msgId || '0' })),
    cursor: 'c-1',
  })).finish());
}

// A PushFrame whose payload is a Response holding these messages: gzipped payload by default,
// `outerGzip` also gzips the whole frame, `gzip: false` leaves the payload plain.
function pushFrame(messages, { gzip = true, outerGzip = false, logId = '1' } = {}) {
  const response = responseBytes(messages);
  const frame = Buffer.from(types.PushFrame.encode(types.PushFrame.fromObject({
    seqId: '1', logId, payloadEncoding: gzip ? 'gzip' : 'pb', payloadType: 'msg',
    payload: gzip ? zlib.gzipSync(response) : response,
  })).finish());
  return outerGzip ? zlib.gzipSync(frame) : frame;
}

// The room messages the site sends, one of each kind the page recognises.
function roomKinds(tag = '') {
  const user = (n) => ({ id: '7001', nickName: n, secUid: 'MS4w' });
  return [
    { method: 'WebcastChatMessage', body: { user: user('Alice'), content: `hello${tag}` } },
    { method: 'WebcastLikeMessage', body: { user: user('Bob'), count: '5', total: '12345' } },
    { method: 'WebcastGiftMessage', body: { user: user('Carol'), repeatCount: '3', gift: { name: 'Rose', diamondCount: 1 } } },
    { method: 'WebcastMemberMessage', body: { user: user('Dave'), memberCount: '88' } },
    { method: 'WebcastStreamStatusMessage', body: { streams: [{ streamId: '9', curStatus: 'STREAM_STATUS_TYPE_LIVING' }] } },
    { method: 'WebcastRoomMessage', body: { content: 'welcome' } },
  ];
}

module.exports = { types, encodeBody, responseBytes, pushFrame, roomKinds };
