// Signing in as a person does: the program opens the sign-in page in "the
// system browser" (a $BROWSER script that writes the address down), the person
// signs in there (a Chromium page), and the returned code link reaches the
// program through a second start.
import fs from 'node:fs';
import path from 'node:path';
import { runSecondStart, tempDir } from './harness.mjs';
import { eventually } from './eventually.mjs';
import { api, runService } from './service.mjs';

// A $BROWSER that records each address it is asked to open, one per line.
export function browserRecorder() {
  const dir = tempDir('kelvoran-browser-');
  const file = path.join(dir, 'opened.txt');
  const script = path.join(dir, 'browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${file}'\n`, { mode: 0o755 });
  const opened = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
  return {
    script,
    opened,
    // Waits for the next address (after the `seen` ones) that starts with `prefix`.
    next(prefix, seen = 0, timeoutMs = 10000) {
      return eventually(() => opened().slice(seen).find((a) => a.startsWith(prefix)), {
        timeoutMs, what: () => `an address starting with ${prefix} (opened: ${opened().join(', ')})`,
      });
    },
  };
}

// A test account made with the service's own command.
export async function addAccount(service, { login, password, name, email, balance = 0 }) {
  const made = await runService(['user', 'add', login, '--name', name, '--email', email, '--balance', String(balance),
    '--data', service.data], { input: `${password}\n` });
  if (made.code !== 0) throw new Error(`user add failed: ${made.stderr}`);
}

// Opens `address` in a Chromium page and answers where the service sent the
// browser back to the program (the kelvoran:// redirect), after `act` ran.
export async function followToProgram(context, address, act) {
  const page = await context.newPage();
  try {
    const back = new Promise((resolve) => {
      page.on('response', (r) => {
        const location = r.headers().location;
        if (r.status() === 302 && location?.startsWith('kelvoran://')) resolve(location);
      });
    });
    await page.goto(address);
    await act(page);
    return await back;
  } finally {
    await page.close();
  }
}

// Signs in on the service's page opened at `address` and hands the code link
// to a second start of the program; resolves with the link and that start.
export async function signInThroughBrowser(context, home, address, login, password) {
  const link = await followToProgram(context, address, async (page) => {
    await page.fill('input[name=username]', login);
    await page.fill('input[name=password]', password);
    await page.click('button[type=submit]');
  });
  const started = await runSecondStart(home, [link]);
  return { link, ...started };
}

// From the login screen of `page`: "Войти", the sign-in page in Chromium, the
// code link to a second start. Resolves once the main screen shows the user's
// profile, with the user's access token and record.
export async function signInFromLoginScreen({ page, context, service, recorder, home, account }) {
  await page.getByRole('button', { name: 'Войти' }).click();
  const address = await recorder.next(`${service.auth}/login/oauth/authorize?`);
  await signInThroughBrowser(context, home, address, account.login, account.password);
  await page.getByTestId('panel-profile').getByText(account.name).waitFor();
  const token = JSON.parse(fs.readFileSync(path.join(home, '.kelvoran', 'settings.json'), 'utf8')).token.access_token;
  const user = (await api(service, 'GET', '/user/info', token)).body;
  return { token, user };
}
