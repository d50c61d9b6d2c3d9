import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, upgradeStatus } from '../lib/harness.mjs';

test("the first instance's own deep link is handled once the page has loaded", async () => {
  const program = await startProgram({ args: ['kelvoran://exchangeToken/callback?code=FIRSTSECRET&state=s'] });
  const browser = await launchBrowser();
  try {
    // Not before a page is up: the page's files served over plain HTTP and a bridge
    // connection without the key open nothing. The refusal's log line shows that the
    // program has started up and handled both.
    assert.equal((await fetch(program.address)).status, 200);
    assert.equal(await upgradeStatus(program.port, '/bridge'), 403);
    const early = await program.waitForLog(/msg="Bridge connection refused: missing or wrong key"/);
    assert.doesNotMatch(early, /Opening DeepLink/);

    const page = await browser.context.newPage();
    await page.goto(program.address);
    const log = await program.waitForLog(/Opening DeepLink/);
    assert.match(log, /msg="Opening DeepLink: kelvoran:\/\/exchangeToken\/callback\?code=\*\*\*&state=s"/);
    assert.doesNotMatch(log, /FIRSTSECRET/);
  } finally {
    await browser.close();
    await program.stop();
  }
});
