import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser } from '../lib/harness.mjs';

// The port the program's local service took, from the line it logs on standard output.
async function localServicePort(program) {
  for (let i = 0; i < 100; i++) {
    const m = program.output().match(/Websocket сервер запущен на порту (\d+)/);
    if (m) return Number(m[1]);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no local service port in the output:\n${program.output()}`);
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
