import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { streamText, tool, jsonSchema } from 'ai';
import { tempDir, startProgram, runSecondStart, launchBrowser, settled } from '../lib/harness.mjs';
import { listenInPage, homeFor } from '../lib/deep_link.mjs';
import { startService, runService, signInCode, exchange, api, loopbackFetch } from '../lib/service.mjs';

test('the service starts, makes the demo account once, takes accounts from the command line and stops on SIGTERM', async () => {
  const data = tempDir('kelvoran-service-');
  const home = tempDir();
  const first = await startService({ data, home });
  try {
    assert.match(first.demoPassword ?? '', /^[A-Za-z0-9_-]{16}$/);
    const lines = first.output().trim().split('\n');
    assert.equal(lines.length, 2, first.output());
    assert.equal((fs.statSync(data).mode & 0o777), 0o700);
    assert.equal(fs.existsSync(path.join(home, '.kelvoran')), false, 'the service keeps its log in its data folder');
  } finally {
    assert.deepEqual(await first.stop(), { code: 0, signal: null });
  }
  assert.doesNotMatch(first.readLog(), new RegExp(first.demoPassword));

  const added = await runService(['user', 'add', 'olga', '--name', 'Ольга', '--email', 'olga@example.org', '--balance', '15', '--data', data],
    { input: 'пароль с пробелами\n' });
  assert.equal(added.code, 0, added.stderr);
  const taken = await runService(['user', 'add', 'olga', '--name', 'O', '--email', 'o@e.org', '--data', data], { input: 'x\n' });
  assert.equal(taken.code, 1);
  assert.match(taken.stderr, /the login olga is taken/);
  assert.equal((await runService(['user', 'balance', 'olga', '40', '--data', data])).code, 0);
  assert.equal((await runService(['user', 'balance', 'nobody', '40', '--data', data])).code, 1);

  const second = await startService({ data, home });
  try {
    assert.equal(second.demoPassword, null, 'the demo password is shown at the first start only');
    const { code } = await signInCode(second, 'olga', 'пароль с пробелами');
    const token = await exchange(second, code);
    const info = await api(second, 'GET', '/user/info', token.body.access_token);
    assert.deepEqual({ name: info.body.name, balance: info.body.balance }, { name: 'Ольга', balance: 40 });
    assert.equal((await signInCode(second, 'demo', first.demoPassword)).state, 'e2e-state');
  } finally {
    await second.stop('SIGINT');
  }

  // A deployment people sign up to starts without the demo account.
  const bare = await startService({ args: ['--no-demo-account'] });
  try {
    assert.equal(bare.demoPassword, null);
    assert.doesNotMatch(bare.output(), /Demo account/);
    await assert.rejects(signInCode(bare, 'demo', 'anything'), /sign-in answered 200/);
  } finally {
    await bare.stop();
  }
});

test('the built-in model drives a tool-call round trip through the ai SDK', async () => {
  const service = await startService();
  try {
    const { code } = await signInCode(service, 'demo', service.demoPassword);
    const token = (await exchange(service, code)).body.access_token;
    const session = await api(service, 'POST', '/session/', token, { type: 'remote' });
    assert.equal(session.status, 200);
    const provider = createOpenAICompatible({
      name: 'kelvoran', baseURL: `${service.api}/api/v1/session/${session.body.sessionId}/main`, apiKey: token, fetch: loopbackFetch,
    });
    const model = provider('kelvoran-builtin');
    const calls = [];
    const tools = {
      lookup_weather: tool({
        description: 'Weather in a city',
        inputSchema: jsonSchema({ type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false }),
        execute: async ({ city }) => { calls.push(city); return `в городе ${city.length} букв и солнечно`; },
      }),
    };
    const messages = [{ role: 'system', content: 'Ты помощник.' }, { role: 'user', content: 'Спроси lookup_weather о Казани' }];

    // Pass one: a tool call, executed by the SDK.
    const first = streamText({ model, messages, tools, toolChoice: 'auto', maxRetries: 0, allowSystemInMessages: true });
    let finish;
    for await (const part of first.fullStream) {
      if (part.type === 'finish-step') finish = part.finishReason;
      if (part.type === 'error') throw part.error;
    }
    assert.equal(finish, 'tool-calls');
    assert.deepEqual(calls, ['Спроси lookup_weather о Казани']);
    messages.push(...(await first.response).messages);

    // Pass two: the reply quotes the tool's result, streamed in several deltas.
    const second = streamText({ model, messages, maxRetries: 0, allowSystemInMessages: true });
    const deltas = [];
    for await (const part of second.fullStream) {
      if (part.type === 'text-delta') deltas.push(part.text);
      if (part.type === 'error') throw part.error;
    }
    const text = deltas.join('');
    assert.ok(deltas.length > 5, `deltas: ${deltas.length}`);
    assert.match(text, /> в городе 30 букв и солнечно/);
    assert.match(text, /\$E=mc\^2\$/);
    assert.match(text, /\| Показатель \| Значение \|/);

    // Another user's token reaches nobody's session.
    const other = createOpenAICompatible({ name: 'k', baseURL: `${service.api}/api/v1/session/${session.body.sessionId}/main`, apiKey: 'wrong', fetch: loopbackFetch });
    const refused = streamText({ model: other('x'), messages, maxRetries: 0, allowSystemInMessages: true, onError: () => {} });
    let error;
    for await (const part of refused.fullStream) if (part.type === 'error') error = part.error;
    assert.equal(error?.statusCode, 401);
  } finally {
    await service.stop();
  }
});

test('a sign-in at the service reaches the program through its code link', async () => {
  const service = await startService();
  const home = homeFor(service);
  let program;
  let browser;
  try {
    program = await startProgram({ home });
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.goto(program.address);
    await settled(page);
    await listenInPage(page, program.key);
    const announced = await page.evaluate(() => window.e2eCall('main.App', 'AnnounceSignInState', ['from-browser']));
    assert.equal(announced.ok, true);

    // The sign-in page in the browser, with the program's PKCE challenge, filled in and sent as a person does.
    const signin = await browser.context.newPage();
    await signin.goto(`${service.auth}/login/oauth/authorize?client_id=kelvoran_app&response_type=code&scope=openid%20email%20profile&state=from-browser&redirect_uri=kelvoran://exchangeToken/callback` +
      `&code_challenge=${announced.result.codeChallenge}&code_challenge_method=S256`);
    await signin.getByLabel('Логин').fill('demo');
    await signin.getByLabel('Пароль').fill(service.demoPassword);
    const [redirect] = await Promise.all([
      signin.waitForResponse((r) => r.status() === 302),
      signin.getByRole('button', { name: 'Войти' }).click(),
    ]);
    const link = redirect.headers().location;
    assert.match(link, /^kelvoran:\/\/exchangeToken\/callback\?code=[A-Za-z0-9_-]+&state=from-browser$/);

    assert.equal((await runSecondStart(home, [link])).code, 0);
    await page.waitForFunction(() => window.e2eEvents.some((e) => e.name === 'TokenExchanged'), null, { timeout: 10000 });
    const [token] = await page.evaluate(() => window.e2eEvents.find((e) => e.name === 'TokenExchanged').data);
    assert.equal(token.token_type, 'Bearer');
    const info = await api(service, 'GET', '/user/info', token.access_token);
    assert.equal(info.body.name, 'Демо');
    const code = new URL(link).searchParams.get('code');
    assert.doesNotMatch(service.readLog() + program.readLog(), new RegExp(`${code}|${token.access_token}|${service.demoPassword}`));
  } finally {
    await browser?.close();
    await program?.stop();
    await service.stop();
  }
});
