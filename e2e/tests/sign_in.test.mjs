import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, runSecondStart, startProgram, settled } from '../lib/harness.mjs';
import { api, clientSecret, startService } from '../lib/service.mjs';
import { homeFor } from '../lib/deep_link.mjs';
import { addAccount, browserRecorder, followToProgram, signInThroughBrowser } from '../lib/sign_in.mjs';

const account = { login: 'anna', password: 'correct horse battery', name: 'Анна Петрова', email: 'anna@example.org' };

const settingsOf = (home) => JSON.parse(fs.readFileSync(path.join(home, '.kelvoran', 'settings.json'), 'utf8'));

test('sign-in through the browser, restart, refresh at start, top-up and sign-out against the real service', async () => {
  const service = await startService();
  await addAccount(service, account);
  const home = homeFor(service);
  const browserApp = browserRecorder();
  const env = { BROWSER: browserApp.script };
  let program = await startProgram({ home, env });
  const browser = await launchBrowser();
  const consoleText = [];
  try {
    const page = await browser.context.newPage();
    page.on('console', (m) => consoleText.push(m.text()));
    // The first load finds the service's domain in the settings and reloads once for it.
    await page.goto(program.address);
    await settled(page);
    await page.getByRole('button', { name: 'Войти' }).click();
    await page.getByText('Пожалуйста, продолжите авторизацию в браузере.').waitFor();
    const signInAddress = await browserApp.next(`${service.auth}/login/oauth/authorize?`);
    await page.evaluate(() => { window.e2eSamePage = true; });

    const signedIn = await signInThroughBrowser(browser.context, home, signInAddress, account.login, account.password);
    assert.equal(signedIn.code, 0);
    assert.match(signedIn.link, /^kelvoran:\/\/exchangeToken\/callback\?code=[^&]+&state=[A-Za-z0-9_-]+$/);
    const profile = page.getByTestId('panel-profile');
    await profile.getByText(account.name).waitFor();
    assert.equal(await page.evaluate(() => window.e2eSamePage), true, 'the main screen came without a reload');
    assert.equal(await profile.getByText(account.email).count(), 1);
    assert.equal(await profile.getByText('0 минут').count(), 1);
    const firstToken = settingsOf(home).token;
    assert.ok(firstToken.access_token);

    // A restart keeps the sign-in: the same origin, the token from the settings. The service's access
    // tokens live an hour, less than the 8 hours a start wants left: the start refreshes it first.
    assert.equal(firstToken.expires_in, 3600);
    await program.stop();
    program = await startProgram({ home, env });
    await page.goto(program.address);
    await profile.getByText(account.name).waitFor();
    const restarted = settingsOf(home).token;
    assert.notEqual(restarted.access_token, firstToken.access_token);
    assert.notEqual(restarted.refresh_token, firstToken.refresh_token);

    // And again at the next start: each refresh token works once, and the refresh goes on.
    await page.reload();
    await profile.getByText(account.name).waitFor();
    const refreshed = settingsOf(home).token;
    assert.notEqual(refreshed.access_token, restarted.access_token);
    assert.notEqual(refreshed.refresh_token, restarted.refresh_token);
    const expiry = Number(await page.evaluate(() => localStorage.getItem('kelvoranAccessTokenExpiringTime')));
    assert.ok(expiry > Date.now() + 50 * 60 * 1000 && expiry <= Date.now() + 3600 * 1000, String(expiry - Date.now()));
    assert.equal((await api(service, 'GET', '/user/info', firstToken.access_token)).status, 200, 'older access tokens live on until they expire');

    // "Пополнить": the payment page, +30 minutes, the payment link to a second start.
    const seen = browserApp.opened().length;
    await profile.getByRole('button', { name: 'Пополнить' }).click();
    const paymentAddress = await browserApp.next(`${service.api}/payment?`, seen);
    // The address carries a one-use ticket the service made for it, never the access token (it lands in the browser's history).
    const ticket = new URL(paymentAddress).searchParams.get('ticket');
    assert.equal(paymentAddress, `${service.api}/payment?callback=kelvoran://payment/callback&ticket=${ticket}`);
    assert.match(ticket, /^[A-Za-z0-9_-]{32,}$/);
    assert.ok(!paymentAddress.includes(refreshed.access_token), 'the payment address holds the access token');
    const paid = await followToProgram(browser.context, paymentAddress, (p) => p.getByRole('button', { name: '+30 мин.' }).click());
    assert.equal((await runSecondStart(home, [paid])).code, 0);
    await page.getByRole('alert').getByText('Баланс успешно пополнен').waitFor();
    await profile.getByText('30 минут').waitFor();
    // Opened again (from the browser's history), the address no longer opens the page.
    const reopened = await browser.context.newPage();
    await reopened.goto(paymentAddress);
    await reopened.getByText('Ссылка на оплату устарела или уже открывалась.', { exact: false }).waitFor();
    assert.equal(await reopened.getByRole('button', { name: '+30 мин.' }).count(), 0);
    await reopened.close();

    // "Logout": the login screen again, nothing of the user left, and the sign-in revoked at the service.
    await profile.getByRole('button', { name: 'Logout' }).click();
    await page.getByRole('button', { name: 'Войти' }).waitFor();
    assert.equal(settingsOf(home).token, undefined);
    for (const token of [firstToken, restarted, refreshed]) {
      assert.equal((await api(service, 'GET', '/user/info', token.access_token)).status, 401, 'an access token of the sign-in still works');
    }
    const left = await page.evaluate(() => Object.keys(localStorage));
    for (const key of ['kelvoranUserData', 'kelvoranAccessTokenExpiringTime']) assert.ok(!left.includes(key), key);

    // No token and no client secret in the page's console or the program's log.
    const secrets = [firstToken, restarted, refreshed].flatMap((t) => [t.access_token, t.refresh_token]).concat([clientSecret]);
    const seenText = consoleText.join('\n') + program.readLog() + program.output();
    for (const secret of secrets) assert.ok(!seenText.includes(secret), 'a secret was printed');
  } finally {
    await browser.close();
    await program.stop();
    await service.stop();
  }
});
