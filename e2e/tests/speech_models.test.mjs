import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { eventually } from '../lib/eventually.mjs';
import { repoRoot, tempDir } from '../lib/harness.mjs';
import { runService } from '../lib/service.mjs';
import { startKeyring } from '../lib/keyring.mjs';
import { llmServer } from '../lib/llm_server.mjs';
import { conversationRig, endConversation, openStartScreen, startConversation, setOwnEndpoint } from '../lib/conversation.mjs';

// The synthetic model packed as the public archives are: one top folder with the
// model's files, plus test recordings and a README that an install drops.
function packModel() {
  const pack = tempDir('kelvoran-model-pack-');
  const top = path.join(pack, 'sherpa-onnx-streaming-test-ru');
  execFileSync(path.join(repoRoot, 'scripts/rig/sherpa-model'), [top, '--work', '12']);
  fs.mkdirSync(path.join(top, 'test_wavs'));
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', path.join(top, 'test_wavs', '0.wav'), 'synth', '0.5', 'sine', '440']);
  fs.writeFileSync(path.join(top, 'README.md'), '# test model\n');
  const archive = path.join(pack, 'sherpa-onnx-streaming-test-ru.tar.bz2');
  execFileSync('tar', ['-cjf', archive, '-C', pack, 'sherpa-onnx-streaming-test-ru']);
  const sha256 = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
  return { archive, sha256 };
}

const captureDropLines = (log) => (log.match(/Capture overrun/g) ?? []).length;

test('normal mode with no model on the service: the failing role and the reason are on screen, and the log stays quiet', async () => {
  const rig = await conversationRig({ model: 'none' });
  const { page, program } = rig;
  try {
    await openStartScreen(page);
    const pressed = Date.now();
    await startConversation(page);
    // Within 3 s of "Начать": a role in the header turns red, and the service's Russian reason is shown.
    const within = () => Math.max(1, 3000 - (Date.now() - pressed));
    await page.getByText(/На сервере не установлена модель распознавания речи/).first().waitFor({ timeout: within() });
    const failed = page.locator('[data-testid="role-status"][data-state="failed"]').first();
    await failed.waitFor({ timeout: within() });
    await failed.click();
    await page.getByText(/kelvoran-service model install/).first().waitFor();
    await page.keyboard.press('Escape');

    // A minute of conversation that recognises nothing: the audio nobody takes is dropped quietly.
    const left = 60000 - (Date.now() - pressed);
    if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
    await endConversation(page);
    assert.ok(captureDropLines(program.readLog()) <= 2, program.readLog().split('\n').filter((l) => /Capture overrun/.test(l)).join('\n'));
  } finally {
    await rig.cleanup();
  }
});

test('offline mode with no model: the start screen downloads it from the self-hosted service, and the next conversation hears speech', async () => {
  const keyring = await startKeyring();
  const llm = await llmServer();
  const rig = await conversationRig({ env: keyring.env, model: 'none' });
  const { page, service, home } = rig;
  try {
    // The company's administrator installs the model once on its server.
    const { archive, sha256 } = packModel();
    const installed = await runService(['model', 'install', archive, '--sha256', sha256, '--data', service.data]);
    assert.equal(installed.code, 0, installed.stderr + installed.stdout);

    await setOwnEndpoint(page, llm);

    await openStartScreen(page);
    await page.getByLabel('Бесплатный автономный режим').check();
    await page.getByText('Модель распознавания речи не установлена').waitFor({ timeout: 10000 });
    const download = page.getByRole('button', { name: /^Скачать модель распознавания/ });
    await download.waitFor();
    // Every progress bar the section shows on the way is noticed.
    await page.evaluate(() => {
      window.e2eSawProgress = false;
      const seen = () => { if (document.querySelector('[role="progressbar"]')) window.e2eSawProgress = true; };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await download.click();
    await page.getByText('Модель распознавания установлена').waitFor({ timeout: 60000 });
    assert.equal(await page.evaluate(() => window.e2eSawProgress), true, 'a progress bar was shown');
    // The program's data folder: the keyring's session sets XDG_DATA_HOME for it.
    const models = path.join(keyring.env.XDG_DATA_HOME ?? path.join(home, '.local', 'share'), 'kelvoran', 'models');
    const names = fs.readdirSync(models).filter((n) => !n.startsWith('.'));
    assert.equal(names.length, 1, names.join(','));
    assert.ok(!fs.existsSync(path.join(models, names[0], 'test_wavs')), 'the test recordings are dropped');
    assert.match(service.readLog(), /\/api\/v1\/models\//);

    // No restart: the next conversation recognises the burst with the downloaded model.
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    rig.feedBurst();
    await page.locator('[data-testid="transcript-row"][data-partial="false"]').first().waitFor({ timeout: 20000 });
    await endConversation(page);
  } finally {
    await rig.cleanup();
    await llm.close();
    keyring.stop();
  }
});
