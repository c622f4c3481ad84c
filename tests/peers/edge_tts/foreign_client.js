'use strict';
// Drives node-edge-tts against the local read-aloud peer.
//
//   node foreign_client.js --port P --out DIR [--text T] [--warmup W] [--single N] [--concurrent C --rounds R]
//
// node-edge-tts always addresses the public service; it takes an https agent only through its
// `proxy` option, so the agent class it builds is replaced here by one that opens a TLS connection
// to the peer on 127.0.0.1 and verifies the peer's certificate for "localhost" against the CAs of
// NODE_EXTRA_CA_CERTS. Nothing leaves the machine.
// Writes DIR/foreign-<n>.mp3 and prints a JSON line with the timings in milliseconds.
const https = require('node:https');
const tls = require('node:tls');
const path = require('node:path');
const proxyAgent = require('https-proxy-agent');

const opts = { text: 'Welcome to the live room.', warmup: '0', single: '1', concurrent: '0', rounds: '1' };
for (let i = 2; i < process.argv.length; i++) opts[process.argv[i].replace(/^--/, '')] = process.argv[++i];
const port = Number(opts.port);

class LoopbackAgent extends https.Agent {
  constructor() {
    super({ keepAlive: false });
  }
  createConnection(options, callback) {
    const socket = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', ALPNProtocols: ['http/1.1'] });
    socket.once('secureConnect', () => callback(null, socket));
    socket.once('error', (e) => callback(e));
  }
}
proxyAgent.HttpsProxyAgent = LoopbackAgent;
const { EdgeTTS } = require('node-edge-tts');

let n = 0;
async function synthesize() {
  const tts = new EdgeTTS({ proxy: 'http://127.0.0.1:9', timeout: 30000 });
  const file = path.join(opts.out, `foreign-${n++}.mp3`);
  await tts.ttsPromise(opts.text, file);
  return file;
}

(async () => {
  for (let i = 0; i < Number(opts.warmup); i++) await synthesize();
  for (let i = 0; i < Math.floor(Number(opts.warmup) / Number(opts.concurrent || 1)); i++)
    await Promise.all(Array.from({ length: Number(opts.concurrent) }, synthesize));
  const single = [];
  for (let i = 0; i < Number(opts.single); i++) {
    const t0 = process.hrtime.bigint();
    await synthesize();
    single.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const concurrent = [];
  for (let r = 0; r < Number(opts.rounds) && Number(opts.concurrent) > 0; r++) {
    const t0 = process.hrtime.bigint();
    await Promise.all(Array.from({ length: Number(opts.concurrent) }, synthesize));
    concurrent.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  process.stdout.write(JSON.stringify({ single, concurrent, files: n }) + '\n');
})().catch((e) => {
  process.stderr.write(`node-edge-tts failed: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
