import crypto from 'node:crypto';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startProgram, runSecondStart, launchBrowser, settled } from '../lib/harness.mjs';
import { tokenServer, listenInPage, homeFor } from '../lib/deep_link.mjs';

test('a code link handed over by a second start is exchanged, stored and announced to the page', async () => {
  const answer = { access_token: 'AT-e2e', refresh_token: 'RT', token_type: 'Bearer', expires_in: 3600 };
  const server = await tokenServer(answer);
  const home = homeFor(server);
  const program = await startProgram({ home });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(program.address);
    await settled(page);
    await listenInPage(page, program.key);
    const announced = await page.evaluate(() => window.e2eCall('main.App', 'AnnounceSignInState', ['state-e2e']));
    assert.equal(announced.ok, true);

    // A state that was never announced: refused before any request.
    const refused = await runSecondStart(home, ['kelvoran://exchangeToken/callback?code=E2EWRONG&state=other']);
    assert.equal(refused.code, 0);
    const first = await runSecondStart(home, ['kelvoran://exchangeToken/callback?code=E2ESECRET&state=state-e2e']);
    assert.equal(first.code, 0);

    await page.waitForFunction(() => window.e2eEvents.some((e) => e.name === 'TokenExchanged'), null, { timeout: 10000 });
    const events = await page.evaluate(() => window.e2eEvents.filter((e) => e.name === 'TokenExchanged'));
    assert.deepEqual(events.map((e) => e.data), [[answer]]);

    // One exchange (the page, now signed in, goes on to ask the same server for the user).
    const exchanges = server.requests.filter((r) => r.url === '/api/login/oauth/access_token');
    assert.equal(exchanges.length, 1);
    assert.equal(exchanges[0].host, `auth.localhost:${server.port}`);
    // The exchange carries the verifier whose S256 challenge the page was given for that state.
    const form = new URLSearchParams(exchanges[0].body);
    assert.match(exchanges[0].body, /^code=E2ESECRET&grant_type=authorization_code&redirect_uri=kelvoran%3A%2F%2FexchangeToken%2Fcallback&code_verifier=/);
    const verifier = form.get('code_verifier');
    assert.equal(crypto.createHash('sha256').update(verifier).digest('base64url'), announced.result.codeChallenge);
    assert.equal(announced.result.codeChallengeMethod, 'S256');
    assert.match(exchanges[0].authorization, /^Basic /);

    const stored = JSON.parse(fs.readFileSync(path.join(home, '.kelvoran', 'settings.json'), 'utf8'));
    assert.equal(stored.token.access_token, 'AT-e2e');
    const log = program.readLog();
    assert.match(log, /msg="Code link refused: state was not announced."/);
    assert.doesNotMatch(log + program.output(), /E2ESECRET|E2EWRONG/);
  } finally {
    await browser.close();
    await program.stop();
    await server.close();
  }
});
