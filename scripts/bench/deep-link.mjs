#!/usr/bin/env node
// A second start with a sign-in code link → "TokenExchanged" in the page, against
// a token server on loopback; browser mode, Chromium as the page. Median of N (10).
// Usage: scripts/bench/deep-link.mjs [runs]
import { startProgram, runSecondStart, launchBrowser, settled } from '../../e2e/lib/harness.mjs';
import { tokenServer, listenInPage, homeFor } from '../../e2e/lib/deep_link.mjs';

const runs = Number(process.argv[2] ?? 10);
const server = await tokenServer({ access_token: 'AT', token_type: 'Bearer', expires_in: 3600 });
const home = homeFor(server);
const program = await startProgram({ home });
const browser = await launchBrowser();
const times = [];
try {
  const page = await browser.context.newPage();
  await page.goto(program.address);
  await settled(page);
  await listenInPage(page, program.key);
  for (let i = 0; i < runs; ++i) {
    const state = `bench-${i}`;
    await page.evaluate((s) => window.e2eCall('main.App', 'AnnounceSignInState', [s]), state);
    const before = await page.evaluate(() => window.e2eEvents.length);
    const started = performance.now();
    await runSecondStart(home, [`kelvoran://exchangeToken/callback?code=c${i}&state=${state}`]);
    await page.waitForFunction((n) => window.e2eEvents.length > n, before, { timeout: 10000, polling: 1 });
    times.push(performance.now() - started);
  }
} finally {
  await browser.close();
  await program.stop();
  await server.close();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`second start with a code link → TokenExchanged in the page: median ${median.toFixed(1)} ms, ` +
  `min ${times[0].toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms over ${runs}`);
