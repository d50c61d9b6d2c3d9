import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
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

test('quitting with 50 page connections open and their sessions running ends at once', async () => {
  const program = await startProgram();
  const browser = await launchBrowser();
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
      return answers.filter((a) => a.code === 0 && a.data && a.data.sessionId).length;
    }, port);
    assert.equal(started, 50);

    const t0 = Date.now();
    const code = await program.stop();
    const ms = Date.now() - t0;
    assert.equal(code, 0);
    console.log(`the program ended ${ms} ms after SIGTERM`);
    assert.ok(ms < 2000, `the program took ${ms} ms to end`);
    assert.match(program.readLog(), /Stopping on signal/);
  } finally {
    await browser.close();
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
