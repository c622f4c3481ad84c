'use strict';
// The read-aloud request token, computed independently of the core for checking it.
// CLI: node token.js VALUES.json CLIENT_TOKEN UNIX_SECONDS... -> one token per line.
const crypto = require('node:crypto');
const fs = require('node:fs');

const mul = (x, y) => Math.imul(x, y) >>> 0;
const add = (...xs) => xs.reduce((s, x) => (s + x) >>> 0, 0);
const sub = (x, y) => (x - y) >>> 0;
const rot = (v) => ((v << 16) | (v >>> 16)) >>> 0;

function timeValue(unixSeconds, windowSeconds) {
  const ticks = (BigInt(unixSeconds) + 11644473600n) * 10000000n;
  const w = BigInt(windowSeconds) * 10000000n;
  return ticks - (ticks % w);
}

function secMsGec(unixSeconds, clientToken, v) {
  const s = timeValue(unixSeconds, v.window_seconds).toString() + clientToken;
  const d = crypto.createHash('sha256').update(Buffer.from(v.prefix, 'hex')).update(Buffer.from(s, 'latin1')).digest();
  const a = (d.readUInt32LE(0) | 1) >>> 0;
  const b = (d.readUInt32LE(4) | 1) >>> 0;
  const [m0, m1, m2, m3, m4] = v.m;
  const c = v.c;
  const X = [];
  const Y = [];
  v.lanes.forEach(([x, y], k) => {
    X.push(mul(mul(k % 2 ? b : a, x), m0));
    Y.push(y >>> 0);
  });
  let bytes = Buffer.concat([Buffer.from([0]), Buffer.from(s, 'latin1')]);
  const padded = Buffer.alloc(Math.ceil(bytes.length / 4) * 4);
  bytes.copy(padded);
  const words = [];
  for (let i = 0; i < padded.length; i += 4) words.push(padded.readUInt32LE(i));
  if (words.length % 2) words.push(0);
  words.forEach((w, j) => {
    let x = mul(w, j % 2 ? b : a);
    let y = mul(rot(w), j % 2 ? m2 : m3);
    if (j === 0) {
      x = add(x, mul(a, m1));
      y = add(y, m4);
    }
    X.push(x);
    Y.push(y);
  });
  let M = 0, S = 0, H = 0, L = 0;
  for (let i = 0; i < X.length; i += 2) {
    let p = add(X[i], mul(a, M));
    for (let r = 0; r < 4; r++) p = mul(rot(p), c[r]);
    const e = p;
    let q = add(X[i + 1], mul(e, b));
    for (let r = 0; r < 4; r++) q = mul(rot(q), c[4 + r]);
    M = q;
    S = add(S, e, M);
    const o = mul(rot(add(X[i], Y[i])), c[8]);
    const t = mul(rot(add(X[i + 1], Y[i + 1])), c[9]);
    L = add(t, mul(rot(t), c[10]));
    H = sub(add(H, o, L), mul(rot(o), c[11]));
  }
  H = (H ^ S) >>> 0;
  L = (L ^ M) >>> 0;
  const head = Buffer.alloc(8);
  head.writeUInt32LE(L, 0);
  head.writeUInt32LE(H, 4);
  return head.toString('hex').toUpperCase() + '-' + d.toString('hex').toUpperCase();
}

module.exports = { secMsGec, timeValue };

if (require.main === module) {
  const [valuesFile, clientToken, ...times] = process.argv.slice(2);
  const v = JSON.parse(fs.readFileSync(valuesFile, 'utf8'));
  for (const t of times) console.log(secMsGec(Number(t), clientToken, v));
}
