#!/usr/bin/env node
// The page's start and sign-in, browser mode, Chromium as the page, against the
// real self-hosted service:
//  - page start to the login screen ("Войти" shown), signed out;
//  - page start to the main screen (the navigation bar shown), with a stored token;
//  - a second start with the code link → the main screen shown.
// Median of N (10) each. Usage: scripts/bench/sign-in.mjs [runs]
import { launchBrowser, runSecondStart, startProgram, settled } from '../../e2e/lib/harness.mjs';
import { signInCode, startService } from '../../e2e/lib/service.mjs';
import { homeFor } from '../../e2e/lib/deep_link.mjs';
import { addAccount, browserRecorder } from '../../e2e/lib/sign_in.mjs';

const runs = Number(process.argv[2] ?? 10);
const account = { login: 'bench', password: 'bench password', name: 'Bench User', email: 'bench@example.org' };

const service = await startService();
await addAccount(service, account);
const home = homeFor(service);
const recorder = browserRecorder();
const program = await startProgram({ home, env: { BROWSER: recorder.script } });
const browser = await launchBrowser();
const results = { login: [], main: [], link: [] };

async function timed(page, ready) {
  const started = performance.now();
  await page.goto(program.address);
  await ready.waitFor({ timeout: 15000 });
  return performance.now() - started;
}

try {
  const page = await browser.context.newPage();
  await page.goto(program.address);
  await settled(page);  // after the one reload for the service's domain
  const signIn = page.getByRole('button', { name: 'Войти' });
  const nav = page.getByRole('navigation');
  for (let i = 0; i < runs; ++i) results.login.push(await timed(page, signIn));

  for (let i = 0; i < runs; ++i) {
    const seen = recorder.opened().length;
    await signIn.click();
    const address = await recorder.next(`${service.auth}/login/oauth/authorize?`, seen);
    const state = new URL(address).searchParams.get('state');
    const { location } = await signInCode(service, account.login, account.password, state);
    const started = performance.now();
    await runSecondStart(home, [location]);
    await nav.waitFor({ timeout: 15000 });
    results.link.push(performance.now() - started);
    if (i === 0) {
      for (let j = 0; j < runs; ++j) results.main.push(await timed(page, nav));
    }
    await page.getByRole('button', { name: 'Logout' }).click();
    await signIn.waitFor();
  }
} finally {
  await browser.close();
  await program.stop();
  await service.stop();
}

const summary = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(1)} ms, min ${sorted[0].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms over ${sorted.length}`;
};
console.log(`page start → login screen: ${summary(results.login)}`);
console.log(`page start → main screen with a stored token: ${summary(results.main)}`);
console.log(`second start with the code link → main screen: ${summary(results.link)}`);
