import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startProgram, runSecondStart, upgradeStatus, launchBrowser, bridgeCall, tempDir,
} from '../lib/harness.mjs';

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('the page loads in a browser, reaches the bridge and stores the version', async () => {
  const page = await browser.context.newPage();
  await page.goto(program.address);
  assert.equal(await page.title(), 'Kelvoran');
  // The root view asks AppVersionInfo over the bridge and keeps the version for the support widget.
  await page.waitForFunction(() => localStorage.getItem('kelvoranAppVersion') === 'develop', null, { timeout: 10000 });
  // The key leaves the visible address once the page has it.
  assert.equal(new URL(page.url()).searchParams.get('key'), null);
  await page.close();
});

test('bound methods answer over the bridge as the page calls them', async () => {
  const page = await browser.context.newPage();
  await page.goto(program.address);
  const version = await bridgeCall(page, program.key, 'info.AppInfo', 'AppVersionInfo');
  assert.equal(version.ok, true);
  assert.deepEqual(Object.keys(version.result).sort(), ['BuildDate', 'Commit', 'Version']);
  assert.equal(version.result.Version, 'develop');

  const settings = await bridgeCall(page, program.key, 'settings.SettingsService', 'LoadAllSettings');
  assert.equal(settings.ok, true);
  // Start-up stored the default hotkeys, the first setting the program writes itself.
  assert.deepEqual(Object.keys(settings.result), ['baseDomain', 'scheme', 'hotkeys']);

  const bad = await bridgeCall(page, program.key, 'settings.SettingsService', 'SetSetting', ['scheme', 5]);
  assert.deepEqual({ ok: bad.ok, error: bad.error }, { ok: false, error: 'scheme must be a string' });

  const good = await bridgeCall(page, program.key, 'settings.SettingsService', 'SetSetting', ['scheme', 'https']);
  assert.equal(good.ok, true);
  const stored = JSON.parse(fs.readFileSync(path.join(program.home, '.kelvoran', 'settings.json'), 'utf8'));
  assert.equal(stored.scheme, 'https');
  await page.close();
});

test('history routes survive a reload of their own address', async () => {
  const page = await browser.context.newPage();
  await page.goto(program.address);
  await page.goto(`${program.origin}/auth_success`);
  await page.getByText('Обработка результата авторизации...').waitFor({ timeout: 10000 });
  assert.equal(await page.getByRole('heading', { name: 'Авторизация' }).count(), 1);
  await page.close();
});

test('the bridge refuses connections without the key or from another origin', async () => {
  const { port, key, origin } = program;
  assert.equal(await upgradeStatus(port, '/bridge'), 403);
  assert.equal(await upgradeStatus(port, '/bridge?key=wrong'), 403);
  assert.equal(await upgradeStatus(port, `/bridge?key=${key}`, { Origin: 'http://evil.example' }), 403);
  assert.equal(await upgradeStatus(port, `/bridge?key=${key}`, { Origin: origin }), 101);
  assert.equal(await upgradeStatus(port, `/elsewhere?key=${key}`, { Origin: origin }), 404);

  // A page of another origin cannot open it even with the key.
  const page = await browser.context.newPage();
  await page.goto('about:blank');
  const opened = await page.evaluate(async ({ port, key }) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/bridge?key=${key}`);
    ws.onopen = () => resolve(true);
    ws.onerror = () => resolve(false);
  }), { port, key });
  assert.equal(opened, false);
  await page.close();
});

test('a later start hands its deep link to the running instance and exits 0', async () => {
  const mark = program.logMark();
  const second = await runSecondStart(program.home, ['kelvoran://exchangeToken/callback?code=SECRET&state=s']);
  assert.equal(second.code, 0);
  // It hands the link over and ends: no page address, no local service of its own.
  assert.doesNotMatch(second.output, /Kelvoran UI:|Websocket сервер запущен/);

  const log = await program.waitForLog(/Opening DeepLink/, { after: mark });
  assert.match(log, /msg="Second instance launched with working directory: [^"]+"/);
  assert.match(log, /msg="Second instance launched with args: kelvoran:\/\/exchangeToken\/callback\?code=\*\*\*&state=s"/);
  assert.match(log, /msg="Opening DeepLink: kelvoran:\/\/exchangeToken\/callback\?code=\*\*\*&state=s"/);
  assert.doesNotMatch(log, /SECRET/);
  // The per-run bridge key never reaches the log either.
  assert.ok(!log.includes(program.key));
});

test('links with another prefix, or not first, reach no handler', async () => {
  const cases = [['Kelvoran://auth/callback'], ['--minimized', 'kelvoran://payment/callback']];
  for (const [i, args] of cases.entries()) {
    const mark = program.logMark();
    assert.equal((await runSecondStart(program.home, args)).code, 0);
    // Later starts are handled one after another: once the link of the next one has
    // been opened, this one has been handled in full.
    const next = `kelvoran://payment/callback?after=${i}`;
    assert.equal((await runSecondStart(program.home, [next])).code, 0);
    const fresh = await program.waitForLog(new RegExp(`Opening DeepLink: kelvoran://payment/callback\\?after=${i}`), { after: mark });
    assert.ok(fresh.includes(`msg="Second instance launched with args: ${args.join(', ')}"`), fresh);
    assert.deepEqual(fresh.match(/Opening DeepLink: [^"]*/g), [`Opening DeepLink: ${next}`], `args ${args.join(' ')}`);
  }
});

test('a restart serves the page from the same origin, and what the page stored is still there', async () => {
  // A port range apart from the default one, which other programs of this run may hold.
  const home = tempDir();
  const env = { KELVORAN_UI_PORT: '12940' };
  const browser = await launchBrowser();
  try {
    let program = await startProgram({ home, env });
    const page = await browser.context.newPage();
    await page.goto(program.address);
    await page.evaluate(() => localStorage.setItem('kelvoran-e2e', 'kept'));
    const origin = program.origin;
    await program.stop();

    program = await startProgram({ home, env });
    try {
      assert.equal(program.origin, origin);
      await page.goto(program.address);
      assert.equal(await page.evaluate(() => localStorage.getItem('kelvoran-e2e')), 'kept');
    } finally {
      await program.stop();
    }
  } finally {
    await browser.close();
  }
});
