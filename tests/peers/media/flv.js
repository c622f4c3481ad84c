// A live FLV stream of real H.264 frames, made here: intra pictures of I_PCM macroblocks (the raw
// samples, so no encoder is needed) once a second and all-skip P pictures between them, in the
// FLV container (header, onMetaData, the AVC sequence header, one tag per picture).
'use strict';

const WIDTH = 160;
const HEIGHT = 96;
const FPS = 25;
const MBS = (WIDTH / 16) * (HEIGHT / 16);

class Bits {
  constructor() { this.bytes = []; this.cur = 0; this.n = 0; }
  u(len, v) {
    for (let i = len - 1; i >= 0; i--) {
      this.cur = (this.cur << 1) | ((v >>> i) & 1);
      if (++this.n === 8) { this.bytes.push(this.cur); this.cur = 0; this.n = 0; }
    }
  }
  ue(v) { const x = v + 1; const len = 32 - Math.clz32(x); this.u(len - 1, 0); this.u(len, x); }
  se(v) { this.ue(v <= 0 ? -2 * v : 2 * v - 1); }
  align() { while (this.n) this.u(1, 0); }
  trailing() { this.u(1, 1); this.align(); }
}

// RBSP to a NAL unit: header byte, emulation prevention.
function nal(refIdc, type, rbsp) {
  const out = [(refIdc << 5) | type];
  let zeros = 0;
  for (const b of rbsp) {
    if (zeros >= 2 && b <= 3) { out.push(3); zeros = 0; }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Buffer.from(out);
}

function sps() {
  const b = new Bits();
  b.u(8, 66); b.u(8, 0xc0); b.u(8, 30); // constrained baseline, level 3.0
  b.ue(0); b.ue(0); b.ue(2); b.ue(1); b.u(1, 0); // id, log2 max frame num - 4, poc type 2, 1 ref
  b.ue(WIDTH / 16 - 1); b.ue(HEIGHT / 16 - 1);
  b.u(1, 1); b.u(1, 1); b.u(1, 0); b.u(1, 0); // frames only, direct 8x8, no crop, no VUI
  b.trailing();
  return nal(3, 7, b.bytes);
}

function pps() {
  const b = new Bits();
  b.ue(0); b.ue(0); b.u(1, 0); b.u(1, 0); b.ue(0); b.ue(0); b.ue(0); b.u(1, 0); b.u(2, 0);
  b.se(0); b.se(0); b.se(0); b.u(1, 1); b.u(1, 0); b.u(1, 0);
  b.trailing();
  return nal(3, 8, b.bytes);
}

// An IDR picture: every macroblock I_PCM, a luma pattern that moves with `n`.
function idr(n) {
  const b = new Bits();
  b.ue(0); b.ue(7); b.ue(0); b.u(4, 0); b.ue(n % 2); // first mb, I, pps, frame_num 0, idr_pic_id
  b.u(1, 0); b.u(1, 0); b.se(0); b.ue(1); // marking, qp delta, no deblocking
  for (let mb = 0; mb < MBS; mb++) {
    b.ue(25); b.align();
    const x = mb % (WIDTH / 16), y = Math.floor(mb / (WIDTH / 16));
    const luma = 16 + ((x * 20 + y * 8 + n * 37) % 200);
    for (let i = 0; i < 256; i++) b.u(8, luma);
    for (let i = 0; i < 128; i++) b.u(8, 128);
  }
  b.trailing();
  return nal(3, 5, b.bytes);
}

// A P picture that repeats the one before (every macroblock skipped).
function skip(frameNum) {
  const b = new Bits();
  b.ue(0); b.ue(5); b.ue(0); b.u(4, frameNum % 16);
  b.u(1, 0); b.u(1, 0); b.u(1, 0); b.se(0); b.ue(1); // no override, no reordering, sliding window
  b.ue(MBS);
  b.trailing();
  return nal(2, 1, b.bytes);
}

function tag(type, ms, data) {
  const head = Buffer.alloc(11);
  head[0] = type;
  head.writeUIntBE(data.length, 1, 3);
  head.writeUIntBE(ms & 0xffffff, 4, 3);
  head[7] = (ms >>> 24) & 0xff;
  const prev = Buffer.alloc(4);
  prev.writeUInt32BE(11 + data.length);
  return Buffer.concat([head, data, prev]);
}

function amfString(s) { const b = Buffer.alloc(2); b.writeUInt16BE(s.length); return Buffer.concat([b, Buffer.from(s)]); }
function amfNumber(v) { const b = Buffer.alloc(9); b[0] = 0; b.writeDoubleBE(v, 1); return b; }

function metadata() {
  const fields = { width: WIDTH, height: HEIGHT, framerate: FPS, videocodecid: 7 };
  const count = Buffer.alloc(5); count[0] = 8; count.writeUInt32BE(Object.keys(fields).length, 1);
  const parts = [Buffer.from([2]), amfString('onMetaData'), count];
  for (const [k, v] of Object.entries(fields)) parts.push(amfString(k), amfNumber(v));
  parts.push(Buffer.from([0, 0, 9]));
  return tag(18, 0, Buffer.concat(parts));
}

function avcConfig() {
  const s = sps(), p = pps();
  const head = Buffer.from([0x17, 0, 0, 0, 0, 1, s[1], s[2], s[3], 0xff, 0xe1]);
  const sl = Buffer.alloc(2); sl.writeUInt16BE(s.length);
  const pl = Buffer.alloc(2); pl.writeUInt16BE(p.length);
  return tag(9, 0, Buffer.concat([head, sl, s, Buffer.from([1]), pl, p]));
}

/** The stream's start: FLV header (video only), metadata, AVC sequence header. */
function start() {
  return Buffer.concat([Buffer.from([0x46, 0x4c, 0x56, 1, 1, 0, 0, 0, 9, 0, 0, 0, 0]), metadata(), avcConfig()]);
}

// Filler data (a NAL unit decoders skip) of about `n` bytes, to give the stream a real bit rate.
const fillers = new Map();
function filler(n) {
  if (!fillers.has(n)) fillers.set(n, Buffer.concat([Buffer.from([12]), Buffer.alloc(Math.max(n - 2, 0), 0xff), Buffer.from([0x80])]));
  return fillers.get(n);
}

const idrCache = new Map();
/**
 * The tag of picture `i` (from 0): an IDR at each whole second, else a skip picture; with `pad`,
 * followed by about that many bytes of filler data.
 */
function frame(i, pad = 0) {
  const ms = Math.round((i * 1000) / FPS);
  const inGop = i % FPS;
  let nalu;
  if (inGop === 0) {
    const k = (i / FPS) % 8;
    if (!idrCache.has(k)) idrCache.set(k, idr(k));
    nalu = idrCache.get(k);
  } else {
    nalu = skip(inGop);
  }
  const units = pad > 0 ? [nalu, filler(pad)] : [nalu];
  const body = units.flatMap((u) => { const len = Buffer.alloc(4); len.writeUInt32BE(u.length); return [len, u]; });
  return tag(9, ms, Buffer.concat([Buffer.from([inGop === 0 ? 0x17 : 0x27, 1, 0, 0, 0]), ...body]));
}

module.exports = { start, frame, FPS, WIDTH, HEIGHT };
