// Starts the real build/bin/kelvoran-service on a free loopback port with its
// data in a temporary folder, and speaks to it as the program and a browser do.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Readable } from 'node:stream';
import { repoRoot, tempDir } from './harness.mjs';

// KELVORAN_SERVICE_BINARY: the service of another build folder.
export const serviceBinary = process.env.KELVORAN_SERVICE_BINARY || path.join(repoRoot, 'build', 'bin', 'kelvoran-service');
export const clientSecret = fs.readFileSync(path.join(repoRoot, '.deploy', 'client_secret'), 'utf8').trim();
export const codeCallback = 'kelvoran://exchangeToken/callback';

// fetch for the service's hosts. Chromium, WebKitGTK and libcurl resolve
// "*.localhost" to loopback themselves; Node asks the system resolver, which
// does not know these names. This fetch connects to 127.0.0.1 and sends the
// host name in the Host header, which is all the service looks at.
export function loopbackFetch(input, init = {}) {
  const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url);
  const method = init.method ?? 'GET';
  const headers = Object.fromEntries(new Headers(init.headers).entries());
  headers.host = url.host;
  let body = init.body;
  if (body instanceof URLSearchParams) {
    headers['content-type'] ??= 'application/x-www-form-urlencoded;charset=UTF-8';
    body = body.toString();
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: url.port || 80, path: url.pathname + url.search, method, headers }, (res) => {
      const out = new Headers();
      for (const [k, v] of Object.entries(res.headers)) out.set(k, Array.isArray(v) ? v.join(', ') : v);
      const empty = res.statusCode === 204 || res.statusCode === 304 || method === 'HEAD';
      resolve(new Response(empty ? null : Readable.toWeb(res), { status: res.statusCode, headers: out }));
    });
    req.on('error', reject);
    init.signal?.addEventListener('abort', () => req.destroy(init.signal.reason ?? new Error('aborted')));
    req.end(body ?? undefined);
  });
}

// Runs a command of the service (user add, user balance) to its end.
export function runService(args, { input = '', home = tempDir() } = {}) {
  return new Promise((resolve) => {
    const child = spawn(serviceBinary, args, { env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
    child.stdin.end(input);
  });
}

// Starts the service and waits for its "Kelvoran service listening on …" line.
export async function startService({ data = tempDir('kelvoran-service-'), home = tempDir(), args = [], cwd, env = {}, timeoutMs = 15000 } = {}) {
  const child = spawn(serviceBinary, ['--listen', '127.0.0.1:0', '--speech-listen', '127.0.0.1:0', '--data', data, ...args],
    { cwd, env: { ...process.env, HOME: home, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no listening line within ${timeoutMs} ms:\n${output}`));
    }, timeoutMs);
    child.stdout.on('data', (c) => {
      output += c;
      const m = output.match(/^Kelvoran service listening on http:\/\/127\.0\.0\.1:(\d+)$/m);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.stderr.on('data', (c) => { output += c; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the service exited with ${code}:\n${output}`)); });
  });
  const demo = output.match(/^Demo account created: login demo, password (\S+)$/m);
  const log = () => fs.readFileSync(path.join(data, 'service.log'), 'utf8');
  // The recognition server's port, from the start-up line of the log.
  const speech = log().match(/recognition="?127\.0\.0\.1:(\d+)/);
  return {
    child, data, home, port,
    output: () => output,
    demoPassword: demo ? demo[1] : null,
    speechPort: speech ? Number(speech[1]) : null,
    auth: `http://auth.localhost:${port}`,
    api: `http://api.localhost:${port}`,
    readLog: () => fs.readFileSync(path.join(data, 'service.log'), 'utf8'),
    async stop(signal = 'SIGTERM') {
      if (child.exitCode !== null || child.signalCode !== null) return { code: child.exitCode, signal: child.signalCode };
      child.kill(signal);
      return await new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, signal: sig })));
    },
  };
}

// The PKCE verifier of the sign-ins these helpers make (as the program makes one
// per sign-in), and the challenge the sign-in page is opened with.
export const pkceVerifier = 'e2e-verifier-of-a-sign-in-made-by-the-tests-0123456789';
export const pkceChallenge = crypto.createHash('sha256').update(pkceVerifier).digest('base64url');

// The sign-in form posted as a browser does; answers the redirect's code and state.
export async function signInCode(service, login, password, state = 'e2e-state') {
  const form = new URLSearchParams({
    client_id: 'kelvoran_app', response_type: 'code', scope: 'openid email profile', state,
    redirect_uri: codeCallback, code_challenge: pkceChallenge, code_challenge_method: 'S256', username: login, password,
  });
  const res = await loopbackFetch(`${service.auth}/login/oauth/authorize`, { method: 'POST', body: form, redirect: 'manual' });
  if (res.status !== 302) throw new Error(`sign-in answered ${res.status}`);
  const location = new URL(res.headers.get('location'));
  return { location: res.headers.get('location'), code: location.searchParams.get('code'), state: location.searchParams.get('state') };
}

// The code exchanged as the program does it.
export async function exchange(service, code) {
  const res = await loopbackFetch(`${service.auth}/api/login/oauth/access_token`, {
    method: 'POST',
    headers: {
      Authorization: `Basic ${Buffer.from(`kelvoran_app:${clientSecret}`).toString('base64')}`,
      'Content-Type': 'application/x-www-form-urlencoded',
    },
    body: `code=${encodeURIComponent(code)}&grant_type=authorization_code&redirect_uri=${encodeURIComponent(codeCallback)}` +
      `&code_verifier=${encodeURIComponent(pkceVerifier)}`,
  });
  return { status: res.status, body: await res.json() };
}

export async function api(service, method, route, token, body) {
  const res = await loopbackFetch(`${service.api}/api/v1${route}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}
