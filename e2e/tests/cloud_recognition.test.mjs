import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually } from '../lib/eventually.mjs';
import { startProgram, launchBrowser, repoRoot, tempDir } from '../lib/harness.mjs';
import { startService, signInCode, exchange, api } from '../lib/service.mjs';

const rig = path.join(repoRoot, 'scripts/rig/pulse');

test('normal mode: the microphone streams to the service and its results come back through the local service', async () => {
  // The PulseAudio rig, and a working folder with the synthetic model for the service.
  const env = Object.fromEntries(execFileSync(rig, ['start'], { encoding: 'utf8' }).trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
  const work = tempDir('kelvoran-speech-');
  execFileSync(path.join(repoRoot, 'scripts/rig/sherpa-model'), [path.join(work, 'audio/models/vosk-model-small-streaming-ru')]);
  const burst = path.join(work, 'burst.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', burst, 'synth', '0.8', 'whitenoise', 'vol', '0.5', 'pad', '0.5', '2']);

  const service = await startService({ cwd: work });
  let program;
  let browser;
  try {
    assert.ok(service.speechPort, 'the recognition port is in the log');
    const { code } = await signInCode(service, 'demo', service.demoPassword);
    const token = (await exchange(service, code)).body.access_token;
    const session = await api(service, 'POST', '/session/', token, { type: 'remote' });
    const iamToken = session.body.iamToken;

    program = await startProgram({ env: { ...env, KELVORAN_SPEECH_ENDPOINT: `grpc://127.0.0.1:${service.speechPort}` } });
    const port = Number((await eventually(() => program.output().match(/Websocket сервер запущен на порту (\d+)/)))[1]);
    // The page's own connection to the local service.
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.goto(program.address);
    await page.evaluate(async ({ port, iamToken, deviceId }) => {
      window.received = [];
      const ws = new WebSocket(`ws://127.0.0.1:${port}/service`);
      window.ws = ws;
      ws.onmessage = (e) => window.received.push(JSON.parse(e.data));
      await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
      ws.send(JSON.stringify({
        action: 'recognition.start_session', actionKey: '1',
        data: { recognizer: 'yandex', device: deviceId, options: { token: iamToken, languages: ['ru-RU'] } },
      }));
    }, { port, iamToken, deviceId: Buffer.from('rig_mic').toString('hex') });
    const messages = [];
    const poll = async () => { messages.splice(0, messages.length, ...(await page.evaluate(() => window.received))); };
    const started = await eventually(async () => { await poll(); return messages.find((m) => m.actionKey === '1'); },
      { what: () => JSON.stringify(messages) });
    assert.equal(started.code, 0, JSON.stringify(started));
    await eventually(() => /Подключено к серверу распознавания/.test(program.readLog()), { what: () => program.readLog() });

    spawnSync(rig, ['feed', env.KELVORAN_RIG_DIR, burst]);
    const callbacks = () => messages.filter((m) => m.action === 'recognition.session_callback');
    await eventually(async () => {
      await poll();
      const all = JSON.stringify(callbacks());
      return /"partial"/.test(all) && /"final/.test(all);
    }, { timeoutMs: 15000, what: () => JSON.stringify(callbacks()) });
    await page.evaluate(() => window.ws.close());
    const logs = program.readLog() + service.readLog();
    assert.doesNotMatch(logs, new RegExp(iamToken));
  } finally {
    await browser?.close();
    await program?.stop();
    await service.stop();
    spawnSync(rig, ['stop', env.KELVORAN_RIG_DIR]);
  }
});
