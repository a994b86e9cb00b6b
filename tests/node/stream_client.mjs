// A WebSocket client of the stream service for the tests. Opens one stream, records what arrives
// and prints one JSON object with the outcome on stdout.
//
//   node stream_client.mjs --url ws://127.0.0.1:PORT/stream/TICKET [--origin O] [--host H]
//        [--duration MS] [--pause-at MS --pause-for MS] [--save DIR] [--close-at MS] [--ping-every MS]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const options = { headers: {} };
if (args.origin !== undefined) options.origin = args.origin;
if (args.host !== undefined) options.headers.Host = args.host;

const result = { opened: false, messages: [], end: false, closed: false, pongs: 0 };
const started = Date.now();
let openedAt = 0;
let saved = 0;
const ws = new WebSocket(args.url, options);
ws.binaryType = 'nodebuffer';

function finish() {
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}

ws.on('unexpected-response', (request, response) => {
  result.status = response.statusCode;
  let body = '';
  response.on('data', (chunk) => (body += chunk));
  response.on('end', () => {
    result.body = body;
    finish();
  });
});
ws.on('error', (error) => {
  result.error = String(error.message || error);
  if (!result.opened) finish();
});
ws.on('open', () => {
  result.opened = true;
  openedAt = Date.now();
  if (args['pause-at'] !== undefined) {
    setTimeout(() => {
      ws.pause();
      setTimeout(() => ws.resume(), Number(args['pause-for']));
    }, Number(args['pause-at']));
  }
  if (args['ping-every'] !== undefined) {
    const pinger = setInterval(() => {
      if (ws.readyState !== WebSocket.OPEN) return clearInterval(pinger);
      ws.ping();
      ws.send('ignored text');
    }, Number(args['ping-every']));
  }
  if (args['close-at'] !== undefined) setTimeout(() => ws.close(), Number(args['close-at']));
});
ws.on('pong', () => (result.pongs += 1));
ws.on('message', (data, isBinary) => {
  const at = Date.now() - openedAt;
  if (!isBinary) {
    result.messages.push({ text: true, at });
    return;
  }
  if (data.length === 1 && data[0] === 3) {
    result.end = true;
    result.messages.push({ kind: 3, at });
    return;
  }
  const entry = { kind: data[0], length: data.length, at };
  if (data.length >= 17) {
    entry.width = data.readUInt32LE(1);
    entry.height = data.readUInt32LE(5);
    entry.ts = Number(data.readBigUInt64LE(9));
    if (args.save && saved < 3) {
      fs.writeFileSync(path.join(args.save, `frame-${saved}.jpg`), data.subarray(17));
      saved += 1;
    }
  }
  result.messages.push(entry);
});
ws.on('close', (code) => {
  result.closed = true;
  result.closeCode = code;
  result.closedAt = Date.now() - (openedAt || started);
  finish();
});

setTimeout(() => {
  if (ws.readyState === WebSocket.OPEN) ws.close();
  setTimeout(finish, 2000);
}, Number(args.duration ?? 3000));
