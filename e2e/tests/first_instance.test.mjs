import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser } from '../lib/harness.mjs';

test("the first instance's own deep link is handled once the page has loaded", async () => {
  const program = await startProgram({ args: ['kelvoran://exchangeToken/callback?code=FIRSTSECRET&state=s'] });
  const browser = await launchBrowser();
  try {
    // Not before the page is up: nothing has connected yet.
    await new Promise((r) => setTimeout(r, 300));
    assert.doesNotMatch(program.readLog(), /Opening DeepLink/);

    const page = await browser.context.newPage();
    await page.goto(program.address);
    let log = '';
    for (let i = 0; i < 50 && !log.includes('Opening DeepLink'); ++i) {
      await new Promise((r) => setTimeout(r, 100));
      log = program.readLog();
    }
    assert.match(log, /msg="Opening DeepLink: kelvoran:\/\/exchangeToken\/callback\?code=\*\*\*&state=s"/);
    assert.doesNotMatch(log, /FIRSTSECRET/);
  } finally {
    await browser.close();
    await program.stop();
  }
});
