'use strict';
// Builds the push channel's frames with the page's own schema file (ui/connectors/douyin/douyin.proto).
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const crypto = require('node:crypto');
const vm = require('node:vm');
const protobuf = require('protobufjs');
const Long = require('long');

protobuf.util.Long = Long;
protobuf.configure();

const repo = path.resolve(__dirname, '../../..');
const proto = fs.readFileSync(path.join(repo, 'ui/connectors/douyin/douyin.proto'), 'utf8');
const root = protobuf.parse(proto, { keepCase: true }).root;
const T = (n) => root.lookupType(`douyin.${n}`);
const types = {
  PushFrame: T('PushFrame'), Response: T('Response'), Message: T('Message'),
  WebcastChatMessage: T('ChatMessage'), WebcastGiftMessage: T('GiftMessage'),
  WebcastMemberMessage: T('MemberMessage'), WebcastLikeMessage: T('LikeMessage'),
  WebcastSocialMessage: T('SocialMessage'), WebcastRoomUserSeqMessage: T('RoomUserSeqMessage'),
};

const MAX_U64 = Long.fromString('18446744073709551615', true);

// One body by its method; `body` is a plain object of the schema (64-bit values as decimal texts).
function encodeBody(method, body) {
  const t = types[method];
  if (!t) return Buffer.from(body.raw || '', 'hex');
  return t.encode(t.fromObject(body)).finish();
}

// A PushFrame whose payload is a compressed Response holding these messages.
function responseFrame({ messages = [], needAck = false, logId = '0', encoding = 'gzip' } = {}) {
  const response = types.Response.encode(types.Response.fromObject({
    messagesList: messages.map((m) => ({ method: m.method, payload: encodeBody(m.method, m.body || {}) })),
    needAck,
  })).finish();
  const payload = encoding === 'zlib' ? zlib.deflateSync(response) : zlib.gzipSync(response);
  return Buffer.from(types.PushFrame.encode(types.PushFrame.fromObject({
    logId: Long.fromString(String(logId), true), payloadEncoding: 'gzip', payloadType: 'msg', payload,
  })).finish());
}

function decodeFrame(bytes) {
  return types.PushFrame.decode(bytes);
}

// The six kinds, one message each, as the live site sends them.
function sixKinds(tag = '') {
  const user = (n) => ({ id: '1001', nickName: n });
  return [
    { method: 'WebcastChatMessage', body: { user: user('小明'), content: `你好主播${tag}` } },
    { method: 'WebcastGiftMessage', body: { user: user('小红'), repeatCount: '3', gift: { name: '玫瑰', diamondCount: 10 } } },
    { method: 'WebcastLikeMessage', body: { user: user('小刚'), count: '5', total: '12345' } },
    { method: 'WebcastMemberMessage', body: { user: user('小李'), memberCount: '88' } },
    { method: 'WebcastSocialMessage', body: { user: user('小王'), followCount: '4321' } },
    { method: 'WebcastRoomUserSeqMessage', body: { onlineUserForAnchor: '678', total: '9' } },
  ];
}

// Frames that must be dropped without harm.
function badFrames() {
  const good = responseFrame({ messages: sixKinds() });
  const notGzip = types.PushFrame.encode(types.PushFrame.fromObject({
    logId: '5', payloadType: 'msg', payload: Buffer.concat([Buffer.from([0x1f, 0x8b, 8, 0]), crypto.randomBytes(40)]),
  })).finish();
  const truncatedResponse = types.Response.encode(types.Response.fromObject({
    messagesList: sixKinds().map((m) => ({ method: m.method, payload: encodeBody(m.method, m.body) })),
  })).finish();
  const truncated = types.PushFrame.encode(types.PushFrame.fromObject({
    logId: '6', payloadType: 'msg', payload: zlib.gzipSync(truncatedResponse.subarray(0, truncatedResponse.length - 7)),
  })).finish();
  return {
    garbage: Buffer.from([0xff, 0xff, 0xff, 0xff, 0x0f, 0x42]),
    badGzip: Buffer.from(notGzip),
    truncatedFrame: good.subarray(0, good.length - 9),
    truncatedResponse: Buffer.from(truncated),
  };
}

// The stand-in signer of the page (ui/public/webmssdk.js) over the digest the page computes.
const standIn = (() => {
  const sandbox = {};
  vm.runInNewContext(fs.readFileSync(path.join(repo, 'ui/public/webmssdk.js'), 'utf8'), { window: sandbox });
  return sandbox.byted_acrawler;
})();

function signatureInput(roomId, uniqueId) {
  return 'live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.14-beta.0,' +
    `room_id=${roomId},sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=${uniqueId},` +
    'device_platform=web,device_type=,ac=,identity=audience';
}

function expectedSignature(roomId, uniqueId) {
  const input = signatureInput(roomId, uniqueId);
  const bytes = Buffer.from(Array.from(input, (c) => c.charCodeAt(0) & 0xff));
  const stub = crypto.createHash('md5').update(bytes).digest('hex');
  return standIn.frontierSign({ 'X-MS-STUB': stub })['X-Bogus'];
}

module.exports = { types, MAX_U64, responseFrame, decodeFrame, sixKinds, badFrames, expectedSignature, encodeBody };
