import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually } from '../lib/eventually.mjs';
import { api } from '../lib/service.mjs';
import { startKeyring } from '../lib/keyring.mjs';
import { llmServer } from '../lib/llm_server.mjs';
import { conversationRig, endConversation, everythingServer, openStartScreen, startConversation, setOwnEndpoint } from '../lib/conversation.mjs';

const toolServerRunning = () => {
  try {
    return execFileSync('pgrep', ['-f', everythingServer], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;  // pgrep exits 1 when nothing matches
  }
};

// Speech on the rig's microphone → a partial row, which becomes a finished one.
async function speakAndSee(rig) {
  const { page } = rig;
  await page.evaluate(() => {
    window.e2eSawPartial = false;
    const observer = new MutationObserver(() => {
      if (document.querySelector('[data-testid="transcript-row"][data-partial="true"]')) {
        window.e2eSawPartial = true;
        observer.disconnect();
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  rig.feedBurst();
  await page.locator('[data-testid="transcript-row"][data-partial="false"]').first().waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(() => window.e2eSawPartial), true, 'a partial phrase was shown first');
}

test('normal mode: speech to the cloud recognizer, the built-in model\'s answer with a table and math, tools of an approved server', async () => {
  const rig = await conversationRig();
  const { page, service, program } = rig;
  try {
    // An own template whose tool server is the "everything" server from npm.
    const made = await api(service, 'POST', `/user/${rig.user.id}/script`, rig.token, {
      code: 'tools', title: 'С инструментами', description: 'Проверка инструментов', system: 'Ты помощник.', template: '{message}',
      roles: { microphone: { type: 'microphone', name: 'Я' }, speaker: { type: 'speaker', name: 'Собеседник' } },
      mcpServers: { everything: { command: 'node', args: [everythingServer], container: false } },
      publicity: true,
    });
    assert.equal(made.status, 201, JSON.stringify(made.body));

    await openStartScreen(page);
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    await eventually(() => /Подключено к серверу распознавания/.test(program.readLog()), { timeoutMs: 15000, what: 'the recognizer connected' });
    await speakAndSee(rig);
    await page.getByRole('button', { name: 'Отправить' }).click();
    const answer = page.getByTestId('answer').first();
    await answer.locator('table').waitFor({ timeout: 20000 });
    await answer.locator('.katex').first().waitFor();
    await endConversation(page);

    await page.getByTestId('panel-templates').getByText('С инструментами', { exact: true }).click();
    await startConversation(page);
    const dialog = page.getByRole('dialog');
    await dialog.getByText(everythingServer).waitFor();
    await dialog.getByRole('button', { name: 'Разрешить' }).click();
    await page.getByTestId('conversation-screen').waitFor({ timeout: 30000 });
    await eventually(toolServerRunning, { what: 'the tool server running' });
    await page.getByPlaceholder('Введите сообщение...').fill('echo привет');
    await page.getByRole('button', { name: 'Отправить' }).click();
    await page.getByTestId('answer').first().getByText(/Echo: /).first().waitFor({ timeout: 30000 });
    await endConversation(page);

    // Nothing of the conversations is left: sessions closed, no capture, no tool server.
    await eventually(() => {
      const log = service.readLog();
      const opened = (log.match(/msg="session opened"/g) ?? []).length;
      return opened === 2 && (log.match(/msg="session closed"/g) ?? []).length === opened;
    }, { what: () => service.readLog() });
    await eventually(() => rig.captureStreams() === '', { what: () => rig.captureStreams() });
    await eventually(() => !toolServerRunning(), { what: 'the tool server gone' });
    assert.doesNotMatch(program.readLog() + rig.console.join('\n'), new RegExp(rig.token));
  } finally {
    await rig.cleanup();
  }
});

test('offline mode: the on-device recognizer and an own endpoint without CORS, its key kept in the secret service', async () => {
  const keyring = await startKeyring();
  const llm = await llmServer();
  const rig = await conversationRig({ env: keyring.env });
  const { page, program, home } = rig;
  try {
    await setOwnEndpoint(page, llm);
    assert.equal(keyring.lookup('name', 'customLlmApiKey'), llm.apiKey);

    await openStartScreen(page);
    await page.getByLabel('Бесплатный автономный режим').check();
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    await speakAndSee(rig);
    await page.getByRole('button', { name: 'Отправить' }).click();
    await page.getByTestId('answer').first().getByText(/Ответ автономной модели/).waitFor({ timeout: 20000 });
    assert.equal(llm.requests.length, 1);
    assert.equal(llm.requests[0].headers.authorization, `Bearer ${llm.apiKey}`);
    assert.equal(JSON.parse(llm.requests[0].body).model, 'offline-model');
    await endConversation(page);
    assert.match(rig.service.readLog(), /type=local/);

    // The key is nowhere but in the secret service.
    const storage = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    const settings = fs.readFileSync(path.join(home, '.kelvoran', 'settings.json'), 'utf8');
    for (const text of [storage, settings, program.readLog(), program.output(), rig.console.join('\n')]) {
      assert.ok(!text.includes(llm.apiKey), 'the API key leaked');
    }
  } finally {
    await rig.cleanup();
    await llm.close();
    keyring.stop();
  }
});
