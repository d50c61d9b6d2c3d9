#!/usr/bin/env node
// The local service's round trip under a browser-like client: the real program
// (browser mode, HOME in a temporary folder) against a plain Node `ws` server
// that answers the same get_info envelope, in one run. The client speaks as the
// page does: masked frames, one request in flight per connection. 1 and 50
// connections × 100 get_info (after a short warm-up) against each, in rounds
// that take turns; prints p50 / p99 / max of all rounds, the round trips over
// 38 ms (a delayed acknowledgement's mark) and the ratio ours / reference.
// Usage: scripts/bench/local-ws.mjs [requests per connection (100)] [rounds (3)]
// KELVORAN_BINARY names another build's program (default build/bin/kelvoran).
import { fork, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binary, programEnv, tempDir } from '../../e2e/lib/harness.mjs';

// `ws` is installed with the end-to-end tests' packages.
const require = createRequire(new URL('../../e2e/package.json', import.meta.url));
const { WebSocket, WebSocketServer } = require('ws');

const kSlowMs = 38;
const kWarmUp = 5;

// The reference: a child process of its own, so that it shares no event loop with the client.
if (process.argv[2] === '--reference') {
  const data = JSON.parse(process.argv[3]);
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/service' });
  server.on('connection', (socket) => {
    socket.on('message', (message) => {
      const request = JSON.parse(message.toString());
      socket.send(JSON.stringify({ action: request.action, actionKey: request.actionKey, code: 0, data }) + '\n');
    });
  });
  server.on('listening', () => process.send({ port: server.address().port }));
  process.on('disconnect', () => process.exit(0));
} else {
  await main();
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/service`, { perMessageDeflate: false });
    socket.once('open', () => resolve(socket));
    socket.once('error', reject);
  });
}

// One request and its answer; resolves with the answer, parsed.
function ask(socket, key) {
  return new Promise((resolve, reject) => {
    const onMessage = (message) => {
      socket.off('close', onClose);
      const answer = JSON.parse(message.toString());
      if (answer.actionKey !== key) reject(new Error(`answer for ${answer.actionKey}, expected ${key}`));
      else resolve(answer);
    };
    const onClose = () => {
      socket.off('message', onMessage);
      reject(new Error('the connection closed'));
    };
    socket.once('message', onMessage);
    socket.once('close', onClose);
    socket.send(JSON.stringify({ action: 'get_info', actionKey: key }));
  });
}

// `connections` connections, each asking `requests` times in turn; the round trips in ms.
async function run(port, connections, requests) {
  const sockets = await Promise.all(Array.from({ length: connections }, () => connect(port)));
  const times = [];
  await Promise.all(sockets.map(async (socket, c) => {
    for (let i = 0; i < kWarmUp; ++i) await ask(socket, `w${c}.${i}`);
  }));
  await Promise.all(sockets.map(async (socket, c) => {
    for (let i = 0; i < requests; ++i) {
      const t0 = process.hrtime.bigint();
      await ask(socket, `${c}.${i}`);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  }));
  await Promise.all(sockets.map((socket) => new Promise((resolve) => {
    socket.once('close', resolve);
    socket.close();
  })));
  return times;
}

function summary(times) {
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  return { p50: at(0.5), p99: at(0.99), max: times[times.length - 1], slow: times.filter((t) => t > kSlowMs).length, n: times.length };
}

// Starts the program in browser mode as the end-to-end tests do, but with its
// standard output in a file: the client reads none of the program's log lines,
// as the page does not.
async function startProgram() {
  const home = tempDir('kelvoran-bench-');
  const outPath = path.join(home, 'stdout.txt');
  const out = fs.openSync(outPath, 'w');
  const child = spawn(binary, [], { env: programEnv(home), stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const read = () => fs.readFileSync(outPath, 'utf8');
  const m = await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`kelvoran exited with ${child.exitCode}:\n${read()}`);
    return read().match(/Websocket сервер запущен на порту (\d+)/);
  }, 15000);
  return {
    port: Number(m[1]),
    // CPU time the program has used so far, in ms (Linux: user + system clock ticks of 10 ms).
    cpuMs() {
      const fields = fs.readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      return (Number(fields[11]) + Number(fields[12])) * 10;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function main() {
  const requests = Number(process.argv[2] ?? 100);
  const rounds = Number(process.argv[3] ?? 3);
  if (process.env.KELVORAN_BINARY) fs.accessSync(binary, fs.constants.X_OK);
  const program = await startProgram();
  let reference;
  try {
    const ours = program.port;
    // The reference answers with the very data the program gives, so both answers are the same size.
    const probe = await connect(ours);
    const { data } = await ask(probe, 'probe');
    probe.close();
    reference = fork(fileURLToPath(import.meta.url), ['--reference', JSON.stringify(data)], { stdio: 'inherit' });
    const theirs = await new Promise((resolve) => reference.once('message', (m) => resolve(m.port)));

    // Rounds against one and the other in turn, so that a busy moment of the
    // machine does not fall on one side only; the figures pool every round.
    const ms = (v) => `${v.toFixed(2)} ms`;
    for (const connections of [1, 50]) {
      const pooled = { ours: [], theirs: [] };
      let cpu = 0;
      for (let round = 0; round < rounds; ++round) {
        const before = program.cpuMs();
        pooled.ours.push(...await run(ours, connections, requests));
        cpu += program.cpuMs() - before;
        pooled.theirs.push(...await run(theirs, connections, requests));
      }
      const a = summary(pooled.ours);
      const b = summary(pooled.theirs);
      for (const [name, r] of [['kelvoran ', a], ['reference', b]]) {
        console.log(`${String(connections).padStart(2)} conn × ${requests} get_info × ${rounds}, ${name}: p50 ${ms(r.p50)}  ` +
          `p99 ${ms(r.p99)}  max ${ms(r.max)}  over ${kSlowMs} ms: ${r.slow} of ${r.n}`);
      }
      console.log(`${String(connections).padStart(2)} conn: ours / reference  p50 ${(a.p50 / b.p50).toFixed(2)}  p99 ${(a.p99 / b.p99).toFixed(2)}; ` +
        `kelvoran's CPU ${cpu} ms, ${(1000 * cpu / ((requests + kWarmUp) * connections * rounds)).toFixed(0)} µs a request`);
    }
  } finally {
    if (reference) reference.disconnect();
    await program.stop();
  }
}

async function waitFor(probe, timeoutMs) {
  for (const until = Date.now() + timeoutMs; Date.now() < until;) {
    const v = probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('the program did not report its local service port in time');
}
