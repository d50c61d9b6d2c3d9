import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { eventually } from '../lib/eventually.mjs';
import { startProgram, launchBrowser, repoRoot } from '../lib/harness.mjs';

// The port the program's local service took, from the line it logs on standard output.
async function localServicePort(program) {
  const m = await eventually(() => program.output().match(/Websocket сервер запущен на порту (\d+)/), {
    what: () => `no local service port in the output:\n${program.output()}`,
  });
  return Number(m[1]);
}

// A client that opens a session on the local service and then neither reads
// nor answers anything, a close frame included. Resolves with the session's id.
async function silentClient(port, sockets) {
  const socket = net.connect(port, '127.0.0.1');
  sockets.push(socket);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let seen = '';
  const arrived = (pattern, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not come: ${JSON.stringify(seen)}`)), 20000);
    const look = () => {
      const m = seen.match(pattern);
      if (!m) return;
      clearTimeout(timer);
      socket.off('data', look);
      resolve(m);
    };
    socket.on('data', look);
    look();
  });
  socket.on('data', (chunk) => { seen += chunk.toString('latin1'); });
  socket.once('error', () => {});
  socket.write(['GET /service HTTP/1.1', `Host: 127.0.0.1:${port}`, 'Connection: Upgrade', 'Upgrade: websocket',
    'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', '', ''].join('\r\n'));
  // A client speaks only once the upgrade is answered.
  await arrived(/^HTTP\/1\.1 101[^]*?\r\n\r\n/, 'the upgrade');
  // One masked text frame: the request to start a tool-server session.
  const payload = Buffer.from(JSON.stringify({ action: 'mcp.start_session', actionKey: 'silent' }));
  const mask = Buffer.from([1, 2, 3, 4]);
  const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length]) : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
  socket.write(Buffer.concat([head, mask, Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]));
  const id = (await arrived(/"sessionId":"([^"]+)"/, 'the session'))[1];
  socket.pause();  // from now on it reads nothing, so it answers nothing either
  socket.on('error', () => {});
  return id;
}

test('quitting with 50 page connections open and their sessions running ends at once', async () => {
  const program = await startProgram();
  const browser = await launchBrowser();
  const silent = [];
  try {
    const page = await browser.context.newPage();
    await page.goto(program.address);
    const port = await localServicePort(program);
    // 50 connections from the page's own origin, each with a tool-server session.
    const started = await page.evaluate(async (port) => {
      window.sockets = [];
      const open = () => new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/service`);
        window.sockets.push(ws);
        ws.onopen = () => ws.send(JSON.stringify({ action: 'mcp.start_session', actionKey: 'm' }));
        ws.onmessage = (e) => resolve(JSON.parse(e.data));
        ws.onerror = () => reject(new Error('socket error'));
      });
      const answers = await Promise.all(Array.from({ length: 50 }, open));
      return answers.filter((a) => a.code === 0 && a.data && a.data.sessionId).map((a) => a.data.sessionId);
    }, port);
    assert.equal(started.length, 50);
    // And five clients with a session each that will answer nothing: the quit must not wait for them.
    for (let i = 0; i < 5; i++) started.push(await silentClient(port, silent));

    const mark = program.logMark();
    const ended = program.stop();
    // Hang detection, not a speed: a quit that waits on a client that never answers never ends.
    let timer;
    const code = await Promise.race([ended, new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), 60000); })]);
    clearTimeout(timer);
    assert.equal(code, 0, 'the program ended by itself while its clients said nothing');

    // In order: the signal, then each session stopped by the program itself (all 55), then the end.
    const log = fs.readFileSync(program.logPath).subarray(mark).toString('utf8');
    const signal = log.indexOf('Stopping on signal');
    assert.ok(signal >= 0, log);
    const stopped = [...log.slice(signal).matchAll(/останавливаю сессию ([0-9a-f-]+)/g)].map((m) => m[1]);
    assert.deepEqual([...stopped].sort(), [...started].sort());
    // Every connection of the test closed (the page's own connection may still be opening when the quit comes).
    assert.ok((log.slice(signal).match(/WebSocket connection closed/g) ?? []).length >= started.length, log);
  } finally {
    for (const socket of silent) socket.destroy();
    await browser.close();
    if (program.child.exitCode === null && program.child.signalCode === null) program.child.kill('SIGKILL');
    await program.stop();
  }
});

// Processes of this machine whose environment holds `marker` (the tool servers a test started).
function processesWithEnvironment(marker) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(marker)) found.push(Number(name));
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

test('tool servers end with the program, even when it is killed, and their environment is not logged', async () => {
  const program = await startProgram();
  const browser = await launchBrowser();
  const secret = `e2e-secret-${process.pid}-${Date.now()}`;
  const marker = `KELVORAN_E2E_SECRET=${secret}`;
  try {
    const page = await browser.context.newPage();
    await page.goto(program.address);
    const port = await localServicePort(program);
    const server = path.join(repoRoot, 'native/tests/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
    const answer = await page.evaluate(async ({ port, server, secret }) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/service`);
      window.keep = ws;
      return await new Promise((resolve, reject) => {
        ws.onopen = () => ws.send(JSON.stringify({
          action: 'mcp.start_session',
          actionKey: 'k',
          data: { options: { mcpServers: { everything: { command: 'node', args: [server, 'stdio'], env: { KELVORAN_E2E_SECRET: secret } } } } },
        }));
        ws.onmessage = (e) => resolve(JSON.parse(e.data));
        ws.onerror = () => reject(new Error('socket error'));
      });
    }, { port, server, secret });
    assert.equal(answer.code, 0, JSON.stringify(answer));
    assert.equal(processesWithEnvironment(marker).length, 1);

    const log = program.readLog();
    assert.match(log, /\\"env\\":\{\\"KELVORAN_E2E_SECRET\\":\\"\*\*\*\\"\}/);  // logfmt escapes the quotes
    assert.ok(!log.includes(secret), 'the server environment reached the log');

    program.child.kill('SIGKILL');
    const t0 = Date.now();
    await eventually(() => processesWithEnvironment(marker).length === 0, {
      timeoutMs: 5000, what: 'the tool server outlived the killed program',
    });
    console.log(`tool server gone ${Date.now() - t0} ms after SIGKILL`);
    assert.deepEqual(processesWithEnvironment(marker), []);
  } finally {
    await browser.close();
    await program.stop();
  }
});
