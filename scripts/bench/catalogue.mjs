#!/usr/bin/env node
// The templates catalogue and the page's size, in Chromium against the real
// program (browser mode) and the real service:
//  - catalogue search: the last keystroke → the new list on screen, less the
//    300 ms the panel waits after the last keystroke (median of N);
//  - the initial JavaScript of the page (what index.html loads) and the
//    editor's lazily loaded chunks, from frontend/dist.
// Usage: scripts/bench/catalogue.mjs [runs]   (default 10)
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, repoRoot, settled, startProgram } from '../../e2e/lib/harness.mjs';
import { homeFor } from '../../e2e/lib/deep_link.mjs';
import { api, startService } from '../../e2e/lib/service.mjs';
import { addAccount, browserRecorder, signInFromLoginScreen } from '../../e2e/lib/sign_in.mjs';

const runs = Number(process.argv[2] ?? 10);
const DEBOUNCE_MS = 300;

const dist = path.join(repoRoot, 'frontend', 'dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const initial = [...html.matchAll(/(?:src|href)="\.?\/?(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
const kb = (file) => fs.statSync(path.join(dist, file)).size / 1024;
const initialKb = initial.reduce((sum, f) => sum + kb(f), 0);
const lazy = fs.readdirSync(path.join(dist, 'assets')).filter((f) => f.endsWith('.js') && !initial.includes(`assets/${f}`));
console.log(`initial JavaScript: ${initialKb.toFixed(0)} kB (${initial.join(', ')})`);
console.log(`loaded later: ${lazy.map((f) => `${f} ${kb(`assets/${f}`).toFixed(0)} kB`).join(', ')}`);

const account = { login: 'bench', password: 'bench password', name: 'Bench User', email: 'bench@example.org' };
const service = await startService();
await addAccount(service, account);
const home = homeFor(service);
const recorder = browserRecorder();
const program = await startProgram({ home, env: { BROWSER: recorder.script } });
const browser = await launchBrowser();
const times = [];
try {
  const page = await browser.context.newPage();
  await page.goto(program.address);
  await settled(page);
  const { token, user: me } = await signInFromLoginScreen({ page, context: browser.context, service, recorder, home, account });
  // Some templates of the user's own to search among.
  for (let i = 0; i < 40; ++i) {
    await api(service, 'POST', `/user/${me.id}/script`, token, { code: `b${i}`, title: `Сценарий ${i} & тест`, description: '', system: 's', template: '{message}', publicity: true });
  }
  await page.getByRole('button', { name: 'Чаты' }).click();
  const panel = page.getByTestId('panel-templates');
  await panel.getByRole('switch', { name: 'Мои' }).check();
  await panel.getByRole('button', { name: 'Поиск', exact: true }).click();
  const field = panel.getByPlaceholder('Поиск шаблонов...');
  for (let i = 0; i < runs; ++i) {
    const query = `Сценарий ${i % 10}`;
    await field.fill('');
    await page.waitForTimeout(400);
    const ms = await page.evaluate(async (q) => {
      const input = document.querySelector('[data-testid="panel-templates"] input[placeholder="Поиск шаблонов..."]');
      const shown = () => [...document.querySelectorAll('[data-testid="panel-templates"] [role="button"]')].map((b) => b.textContent);
      const done = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          const titles = shown().filter((t) => t.startsWith('Сценарий'));
          if (titles.length > 0 && titles.every((t) => t.startsWith(q))) {
            observer.disconnect();
            resolve(performance.now());
          }
        });
        observer.observe(document.querySelector('[data-testid="panel-templates"]'), { subtree: true, childList: true, characterData: true });
      });
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(input, q);
      const typed = performance.now();
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return (await done) - typed;
    }, query);
    times.push(ms - DEBOUNCE_MS);
  }
} finally {
  await browser.close();
  await program.stop();
  await service.stop();
}
times.sort((a, b) => a - b);
console.log(`catalogue search, last keystroke → list shown, less the 300 ms wait: median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, ` +
  `min ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms over ${times.length}`);
