#!/usr/bin/env node
// Offline mode's speech model, downloaded through the page: the real program in
// browser mode, the real service with a 25 MB synthetic model installed (packed
// as the published archives are), Chromium on the start screen. Times each round
// from the press of "Скачать модель распознавания" to "Модель распознавания
// установлена" (downloaded from the service on loopback, checked, unpacked and
// tried in the model check: a usable model), then removes the model and goes again.
// Usage: scripts/bench/model-download.mjs [rounds]   (default 5)
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { conversationRig, openStartScreen, setOwnEndpoint } from '../../e2e/lib/conversation.mjs';
import { repoRoot, tempDir } from '../../e2e/lib/harness.mjs';
import { runService } from '../../e2e/lib/service.mjs';
import { startKeyring } from '../../e2e/lib/keyring.mjs';
import { llmServer } from '../../e2e/lib/llm_server.mjs';

const rounds = Number(process.argv[2] ?? 5);
const WORK_LAYERS = 26;  // about 24.5 MB packed, like the published 24.1 MB archive

function packModel() {
  const pack = tempDir('kelvoran-bench-pack-');
  const name = 'sherpa-onnx-streaming-synthetic-bench';
  const top = path.join(pack, name);
  execFileSync(path.join(repoRoot, 'scripts/rig/sherpa-model'), [top, '--work', String(WORK_LAYERS)]);
  fs.mkdirSync(path.join(top, 'test_wavs'));
  fs.writeFileSync(path.join(top, 'test_wavs', '0.wav'), crypto.randomBytes(64000));
  fs.writeFileSync(path.join(top, 'README.md'), 'A synthetic streaming transducer for the download benchmark.\n');
  const archive = path.join(pack, `${name}.tar.bz2`);
  execFileSync('tar', ['-cjf', archive, '-C', pack, name]);
  return { archive, sha256: crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex'), bytes: fs.statSync(archive).size };
}

// Offline mode is offered once an own endpoint is set, whose key lives in the keyring.
const keyring = await startKeyring();
const llm = await llmServer();
const rig = await conversationRig({ env: keyring.env, model: 'none' });
const { page, service } = rig;
try {
  const { archive, sha256, bytes } = packModel();
  const installed = await runService(['model', 'install', archive, '--sha256', sha256, '--data', service.data]);
  if (installed.code !== 0) throw new Error(installed.stderr);
  const store = path.join(keyring.env.XDG_DATA_HOME, 'kelvoran', 'models');
  await setOwnEndpoint(page, llm, 'bench-model');
  await openStartScreen(page);
  const offline = page.getByLabel('Бесплатный автономный режим');
  const times = [];
  for (let round = 0; round < rounds; round += 1) {
    // A fresh list: the switch turned on again asks the program what is installed.
    if (await offline.isChecked()) await offline.uncheck();
    await offline.check();
    const download = page.getByRole('button', { name: /^Скачать модель распознавания/ });
    await download.waitFor({ timeout: 15000 });
    console.log(`round ${round + 1}`);
    const started = performance.now();
    await download.click();
    await page.getByText('Модель распознавания установлена').waitFor({ timeout: 120000 });
    times.push(performance.now() - started);
    for (const entry of fs.readdirSync(store)) fs.rmSync(path.join(store, entry), { recursive: true, force: true });
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`archive ${(bytes / 1048576).toFixed(1)} MB; "Скачать" → model ready: median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, ` +
    `min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms over ${times.length} rounds`);
} finally {
  await rig.cleanup();
  await llm.close();
  keyring.stop();
}
