// The quick answer, end to end in both modes: with auto-send on, the answer
// begins while the phrase is still shown as being recognised; a phrase that
// goes on after a pause shorter than the recognizer's leaves one answer, for
// all of it, and nothing of the stopped one reaches the model's history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { eventually } from '../lib/eventually.mjs';
import { startKeyring } from '../lib/keyring.mjs';
import { llmServer } from '../lib/llm_server.mjs';
import { repoRoot } from '../lib/harness.mjs';
import { api } from '../lib/service.mjs';
import { conversationRig, endConversation, openStartScreen, setOwnEndpoint, startConversation } from '../lib/conversation.mjs';

// A model that hears every loud 40 ms and decodes 40 ms at a time: its text grows while there is
// sound and stops with it, and a phrase ends 0.5 s after its last sound, as with speech.
const MODEL = ['--emit', 'every', '--chunk', '4'];

// Noise pieces (seconds of quiet before, of noise) into one WAV, with 1.5 s of quiet after.
function sound(dir, name, pieces) {
  const parts = pieces.map(([quiet, noise], i) => {
    const file = path.join(dir, `${name}-${i}.wav`);
    execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', file, 'synth', String(noise), 'whitenoise', 'vol', '0.5', 'pad', String(quiet), '0']);
    return file;
  });
  const tail = path.join(dir, `${name}-tail.wav`);
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', tail, 'trim', '0', '1.5']);
  const out = path.join(dir, `${name}.wav`);
  execFileSync('sox', [...parts, tail, out]);
  return out;
}

// Plays into the rig's microphone without blocking this process (the own endpoint may live in it).
function play(rig, wav) {
  const player = spawn(path.join(repoRoot, 'scripts/rig/pulse'), ['feed', rig.pulse.KELVORAN_RIG_DIR, wav], { stdio: 'ignore' });
  return new Promise((resolve) => player.on('exit', resolve));
}

const answers = (page) => page.getByTestId('answer');
const answerTexts = (page) => answers(page).evaluateAll((list) => list.map((a) => a.textContent));

async function converse(rig, { offline }) {
  const { page } = rig;
  const made = await api(rig.service, 'POST', `/user/${rig.user.id}/script`, rig.token, {
    code: 'quick', title: 'Быстро', description: 'Быстрый ответ', system: 'Ты помощник.', template: '{message}',
    roles: { microphone: { type: 'microphone', name: 'Я' }, speaker: { type: 'speaker', name: 'Собеседник' } },
    publicity: true,
  });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const one = sound(rig.work, 'one', [[0.3, 0.3]]);
  const goesOn = sound(rig.work, 'goes-on', [[0.3, 0.3], [0.4, 0.3]]);

  await openStartScreen(page, 'Быстро');
  if (offline) await page.getByLabel('Бесплатный автономный режим').check();
  await startConversation(page);
  await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
  if (!offline) {
    await eventually(() => (rig.program.readLog().match(/Подключено к серверу распознавания/g) ?? []).length >= 2, { timeoutMs: 15000, what: 'the recognizers connected' });
  }
  await page.getByRole('button', { name: 'Управление звуком' }).click();
  await page.getByRole('switch', { name: 'Авто: Я' }).check();
  await page.keyboard.press('Escape');

  // Whether a phrase was still shown as being recognised when each answer's first words came.
  await page.evaluate(() => {
    window.e2eFirstWords = [];
    const seen = new Set();
    new MutationObserver(() => {
      for (const answer of document.querySelectorAll('[data-testid="answer"]')) {
        if (seen.has(answer) || answer.textContent.trim() === '') continue;
        seen.add(answer);
        window.e2eFirstWords.push(document.querySelector('[data-testid="transcript-row"][data-partial="true"]') !== null);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const settled = async (count) => {
    await eventually(async () => (await answers(page).count()) >= count && (await page.getByTestId('transcript-row').count()) === 0, { timeoutMs: 20000, what: `answer ${count} and the phrase taken` });
    await new Promise((resolve) => setTimeout(resolve, 1500));
  };

  await play(rig, one);
  await settled(1);
  assert.deepEqual(await page.evaluate(() => window.e2eFirstWords), [true], 'the answer began before the phrase was finished');
  assert.equal(await answers(page).count(), 1);

  await play(rig, goesOn);
  await settled(2);
  const texts = await answerTexts(page);
  assert.equal(texts.length, 2, JSON.stringify(texts));
  // The one answer for the phrase that went on quotes all of it: more than the phrase before it.
  const beeps = (text) => (text.match(/beep/g) ?? []).length;
  assert.ok(beeps(texts[1]) > beeps(texts[0]) * 1.5, JSON.stringify(texts));
  return texts;
}

test('normal mode: the quick answer begins before the phrase is finished; a phrase that goes on gets one answer', async () => {
  const rig = await conversationRig({ modelArgs: MODEL });
  try {
    await converse(rig, { offline: false });
    // Three model requests: the first phrase's, the dropped one (the built-in model had already
    // answered it: its answer was taken away), the phrase that went on.
    assert.equal((rig.service.readLog().match(/msg="chat completion"/g) ?? []).length, 3);
    await endConversation(rig.page);
    assert.match(rig.console.join('\n'), /Quick answers in this conversation: 3 started, 1 dropped/);
  } finally {
    await rig.cleanup();
  }
});

test('offline mode: the same through the own endpoint, the stopped request cancelled, and nothing of it in the next history', async () => {
  const keyring = await startKeyring();
  // Slow enough that the speaker goes on while the stopped answer still streams.
  const llm = await llmServer({ deltaMs: 60 });
  const rig = await conversationRig({ env: keyring.env, modelArgs: MODEL });
  try {
    await setOwnEndpoint(rig.page, llm);
    await converse(rig, { offline: true });
    const users = (request) => JSON.parse(request.body).messages.filter((m) => m.role === 'user').map((m) => m.content);
    assert.equal(llm.requests.length, 3);
    assert.deepEqual(llm.requests.map((r) => r.aborted), [false, true, false]);
    const [first, stopped, full] = llm.requests.map((r) => users(r).at(-1));
    assert.ok(full.startsWith(stopped.slice(0, -1)) && full.length > stopped.length, JSON.stringify({ stopped, full }));

    await rig.page.getByPlaceholder('Введите сообщение...').fill('Спасибо');
    await rig.page.getByRole('button', { name: 'Отправить' }).click();
    await eventually(() => llm.requests.length === 4, { what: 'the typed message sent' });
    assert.deepEqual(users(llm.requests[3]), [first, full, '[microphone]: Спасибо.']);
    await endConversation(rig.page);
    assert.match(rig.console.join('\n'), /Quick answers in this conversation: 3 started, 1 dropped/);
  } finally {
    await rig.cleanup();
    await llm.close();
    keyring.stop();
  }
});
