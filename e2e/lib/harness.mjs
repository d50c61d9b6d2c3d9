// Starts the real build/bin/kelvoran the way a user without a desktop would:
// browser mode, a temporary HOME and runtime directory, and drives it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { eventually } from './eventually.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
// KELVORAN_BINARY: the program of another build folder.
export const binary = process.env.KELVORAN_BINARY || path.join(repoRoot, 'build', 'bin', 'kelvoran');

export function tempDir(prefix = 'kelvoran-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The environment of a start without a display. BROWSER=true makes the
// "open in the system browser" step a no-op.
export function programEnv(home, extra = {}) {
  // The user's data folder (speech models) lies in the temporary HOME too, never in the runner's.
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: home, XDG_DATA_HOME: path.join(home, '.local', 'share'), BROWSER: 'true', ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Starts kelvoran and waits for its "Kelvoran UI: <address>" line.
export async function startProgram({ home = tempDir(), args = [], env = {}, cwd, timeoutMs = 15000 } = {}) {
  const child = spawn(binary, args, { cwd, env: programEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let found = false;
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');  // a program that did not come up must not outlive the test
      reject(new Error(`no address within ${timeoutMs} ms; output:\n${output}`));
    }, timeoutMs);
    const onData = (chunk) => {
      output += chunk.toString();
      // Once found, the growing output is not searched again: a busy program's
      // log would cost the test process a search of all of it per chunk.
      if (found) return;
      const m = output.match(/^Kelvoran UI: (http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]+)$/m);
      if (m) {
        found = true;
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => { output += c.toString(); });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kelvoran exited with ${code} before printing its address; output:\n${output}`));
    });
  });
  const url = new URL(address);
  return {
    child,
    home,
    address,
    origin: url.origin,
    port: Number(url.port),
    key: url.searchParams.get('key'),
    output: () => output,
    logPath: path.join(home, '.kelvoran', 'kelvoran.log'),
    readLog() {
      return fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath, 'utf8') : '';
    },
    // Where the log ends now: waitForLog({ after }) looks only at what is written later.
    logMark() {
      return fs.existsSync(this.logPath) ? fs.statSync(this.logPath).size : 0;
    },
    // Waits until the log (past `after`) matches `pattern`; resolves with that part of the log.
    waitForLog(pattern, { after = 0, timeoutMs = 10000 } = {}) {
      return eventually(() => {
        const text = fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath).subarray(after).toString('utf8') : '';
        return pattern.test(text) && text;
      }, { timeoutMs, what: () => `a log line matching ${pattern} (the log:\n${this.readLog()})` });
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;  // ended already
      child.kill('SIGTERM');
      return await new Promise((resolve) => child.on('exit', resolve));
    },
  };
}

// Runs a later start of the program; resolves with its exit code, what it
// printed, and how long it took (for benchmarks).
export function runSecondStart(home, args) {
  const started = process.hrtime.bigint();
  const child = spawn(binary, args, { env: programEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  return new Promise((resolve) => {
    child.on('close', (code) => {
      resolve({ code, output, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    });
  });
}

// A raw WebSocket upgrade request; resolves with the HTTP status (101 when accepted).
export function upgradeStatus(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      path: target,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
        ...headers,
      },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

export async function launchBrowser() {
  const profile = tempDir('kelvoran-pw-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Calls a bound method over the page's own bridge address, from inside the page.
export async function bridgeCall(page, key, object, method, args = []) {
  return page.evaluate(async ({ key, object, method, args }) => {
    const ws = new WebSocket(`ws://${location.host}/bridge?key=${encodeURIComponent(key)}`);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('bridge connection failed'));
    });
    const reply = await new Promise((resolve) => {
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.type === 'reply' && m.id === 'e2e') resolve(m);
      };
      ws.send(JSON.stringify({ type: 'call', id: 'e2e', object, method, args }));
    });
    ws.close();
    return reply;
  }, { key, object, method, args });
}

// Waits until the page has settled after its first load: the page reloads
// once when the settings name another service domain than the one it knew
// (a fresh browser profile knows the build's), and a listener installed before
// that reload would be lost with it.
export async function settled(page, timeoutMs = 10000) {
  await eventually(async () => {
    try {
      return await page.evaluate(() =>
        localStorage.getItem('lastKnownDomain') !== null && localStorage.getItem('domainChangeHandled') === null &&
        document.readyState === 'complete');
    } catch {
      return false;  // the page was between documents
    }
  }, { timeoutMs, what: 'the page settled after its first load' });
}
