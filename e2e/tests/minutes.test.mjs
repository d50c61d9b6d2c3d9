// Minutes and conversations, end to end: offline mode needs none; a remote
// conversation whose minutes run out ends with a notice and keeps what was
// said and answered; the built-in model's quote shows what was sent as written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { eventually } from '../lib/eventually.mjs';
import { startKeyring } from '../lib/keyring.mjs';
import { llmServer } from '../lib/llm_server.mjs';
import { runService } from '../lib/service.mjs';
import { conversationRig, endConversation, openStartScreen, startConversation, setOwnEndpoint } from '../lib/conversation.mjs';

const finishedRows = (page) => page.locator('[data-testid="transcript-row"][data-partial="false"]');

// Speech on the rig's microphone until one more phrase is finished than before.
async function speakAndHear(rig) {
  const before = await finishedRows(rig.page).count();
  rig.feedBurst();
  await eventually(async () => (await finishedRows(rig.page).count()) > before, { timeoutMs: 20000, what: 'a new phrase recognised' });
}

// The service's log lines of the keep-alives of its sessions, with their statuses.
const keepAlives = (service) => [...service.readLog().matchAll(/msg=request[^\n]*method=PATCH[^\n]*path="?\/api\/v1\/session\/[^/\s]+\/active"?[^\n]*status=(\d+)/g)]
  .map((m) => Number(m[1]));
const modelCalls = (service) => (service.readLog().match(/msg="chat completion"/g) ?? []).length;

// A notice lies over the send button (bottom right) until it is closed or goes by itself.
async function closeNotice(page) {
  const close = page.getByTestId('informer').getByRole('button', { name: 'Close' });
  if (await close.isVisible()) await close.click();
}

async function typeAndSend(page, text) {
  await closeNotice(page);
  await page.getByPlaceholder('Введите сообщение...').fill(text);
  await page.getByRole('button', { name: 'Отправить' }).click();
}

test('a user with no minutes holds an offline conversation for 70 s, and it still recognises speech and answers', async () => {
  const keyring = await startKeyring();
  const llm = await llmServer();
  const rig = await conversationRig({ env: keyring.env, balance: 0 });
  const { page, service } = rig;
  try {
    await setOwnEndpoint(page, llm);

    await openStartScreen(page);
    await page.getByLabel('Бесплатный автономный режим').check();
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    const opened = Date.now();
    await speakAndHear(rig);

    // 70 s: past the first keep-alive, which the service answers with the balance, 0.
    await eventually(() => keepAlives(service).length >= 1, { timeoutMs: 70000, what: () => service.readLog() });
    assert.deepEqual(keepAlives(service), [200]);
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, opened + 70000 - Date.now())));

    // Still on: no end, no notice, the transcript kept, and speech is still recognised and answered.
    assert.equal(await page.getByTestId('conversation-ended').count(), 0);
    assert.ok((await finishedRows(page).count()) >= 1, 'the transcript was wiped');
    assert.equal(await page.getByText(/Минуты закончились/).count(), 0);
    await speakAndHear(rig);
    await closeNotice(page);
    await page.getByRole('button', { name: 'Отправить' }).click();
    await page.getByTestId('answer').first().getByText(/Ответ автономной модели/).waitFor({ timeout: 20000 });
    assert.equal(llm.requests.length, 1);
    assert.doesNotMatch(service.readLog(), /msg="session closed"/);
    await endConversation(page);
    await eventually(() => /msg="session closed"/.test(service.readLog()), { what: 'the local session closed at the end' });
  } finally {
    await rig.cleanup();
    await llm.close();
    keyring.stop();
  }
});

// Texts that Markdown would change, typed and sent: the built-in model quotes
// each so that it shows as written (quoted as "[microphone]: <text>.").
const PHRASES = [
  'beep',  // "[microphone]: beep." is a link reference definition: the quote came out empty
  '**жирный** и _курсив_',
  '`код`, <b>тег</b> и &amp;',
  '$E=mc^2$ | a | b |',
  '~~зачёркнуто~~ и [ссылка](https://example.org/a_b)',
  'строка\n# не заголовок\n- не пункт\n1. не номер\n===',
];

const normalized = (text) => text.replace(/\s+/g, ' ').trim();

test('a remote conversation whose minutes run out ends with a notice in Russian; what was said and answered stays readable and in the export', async () => {
  const rig = await conversationRig({ balance: 60 });
  const { page, service, program } = rig;
  try {
    await openStartScreen(page);
    await startConversation(page);
    await page.getByTestId('conversation-screen').waitFor({ timeout: 20000 });
    await eventually(() => /Подключено к серверу распознавания/.test(program.readLog()), { timeoutMs: 15000, what: 'the recognizer connected' });

    // Each phrase quoted as written: no markup, every character shown, each line a line.
    for (const [i, phrase] of PHRASES.entries()) {
      await typeAndSend(page, phrase);
      const quote = `[microphone]: ${phrase}.`;
      const answer = page.getByTestId('answer').filter({ has: page.locator('table') }).nth(i);
      await answer.waitFor({ timeout: 20000 });
      const shown = await answer.locator('blockquote').evaluate((q) => ({
        text: q.innerText,
        markup: [...q.querySelectorAll('h1,h2,h3,h4,h5,h6,ul,ol,pre,code,table,strong,em,del,img,.katex')].map((e) => e.tagName),
        breaks: q.querySelectorAll('br').length,
      }));
      assert.equal(normalized(shown.text), normalized(quote), `the quote of ${JSON.stringify(phrase)}`);
      assert.deepEqual(shown.markup, [], `markup in the quote of ${JSON.stringify(phrase)}`);
      assert.equal(shown.breaks, phrase.split('\n').length - 1, `the lines of ${JSON.stringify(phrase)}`);
    }
    const answered = await page.getByTestId('answer').count();
    assert.equal(answered, PHRASES.length);

    // The minutes run out (spent elsewhere): the model route refuses, and the page says so in Russian.
    const zero = await runService(['user', 'balance', 'anna', '0', '--data', service.data]);
    assert.equal(zero.code, 0, zero.stderr);
    await typeAndSend(page, 'вопрос без минут');
    await page.getByRole('alert').getByText('Недостаточно средств для использования LLM.').waitFor({ timeout: 20000 });
    assert.equal(await page.getByText(/Payment Required/).count(), 0);

    // A phrase said but not sent yet.
    await speakAndHear(rig);
    const pending = normalized(await finishedRows(page).last().innerText());

    // The next keep-alive is refused (402): the conversation ends, and the user is told.
    await page.getByText(/Минуты закончились — разговор завершён/).waitFor({ timeout: 110000 });
    await page.getByTestId('conversation-ended').getByText('Разговор завершён: закончились минуты').waitFor();
    assert.equal(keepAlives(service).at(-1), 402);
    await eventually(() => /msg="session closed"/.test(service.readLog()), { what: 'the service session closed' });

    // What was said and answered is still there.
    await page.getByTestId('conversation-screen').waitFor();
    assert.equal(await page.getByTestId('answer').count(), answered + 1);
    const first = page.getByTestId('answer').filter({ has: page.locator('table') }).first();
    assert.equal(normalized(await first.locator('blockquote').innerText()), '[microphone]: beep.');
    assert.equal(normalized(await finishedRows(page).last().innerText()), pending);

    // Nothing more is sent to the closed session; the page says why.
    const calls = modelCalls(service);
    await typeAndSend(page, 'после конца');
    await page.getByText('Разговор завершён: минуты закончились, отправить сообщение нельзя.').waitFor();
    assert.equal(modelCalls(service), calls);
    assert.equal(await page.getByText(/Session ID not available/).count(), 0);
    assert.ok(!rig.console.some((line) => line.includes('Session ID not available')), rig.console.join('\n'));

    // "Экспорт" holds the phrases sent, the answers and what was not sent.
    await closeNotice(page);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Экспорт' }).click()]);
    const exported = fs.readFileSync(await download.path(), 'utf8');
    assert.match(exported, /\*\*[^*]+:\*\* beep\n/);
    assert.equal((exported.match(/### Ответ ассистента/g) ?? []).length, answered + 1);
    assert.equal((exported.match(/Ответ встроенной модели/g) ?? []).length, answered);
    const [speaker, said] = pending.split(/:\s*(.*)/s);
    assert.ok(said, pending);
    assert.ok(exported.split('## Не отправлено')[1]?.includes(`**${speaker}:** ${said}`), `${pending}\n---\n${exported}`);

    await endConversation(page);
  } finally {
    await rig.cleanup();
  }
});
