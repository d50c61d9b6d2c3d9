// HTTP to the service through HAProxy: requests on keep-alive agents, the
// OAuth sign-in as the program's browser does it, and the model route's
// server-sent events.
import crypto from 'node:crypto';
import http from 'node:http';

export const CLIENT_ID = 'kelvoran_app';
export const REDIRECT_URI = 'kelvoran://exchangeToken/callback';
export const APP_VERSION = 'scale-bench';

// One desktop's connection: a keep-alive agent that holds one socket.
export function newAgent() {
  return new http.Agent({ keepAlive: true, maxSockets: 1, keepAliveMsecs: 10_000 });
}

// `target`: {port, domain} of HAProxy's HTTP frontend; `host`: 'auth' or 'api'.
export function request(target, agent, host, method, path, { headers = {}, body, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(body);
    const req = http.request(
      {
        host: '127.0.0.1',
        port: target.port,
        method,
        path,
        agent,
        headers: {
          Host: `${host}.${target.domain}`,
          ...(data ? { 'Content-Length': data.length } : {}),
          ...headers,
        },
      },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
        res.on('error', reject);
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer in ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data);
  });
}

export function json(target, agent, method, path, token, value) {
  return request(target, agent, 'api', method, path, {
    headers: {
      Authorization: `Bearer ${token}`,
      'X-App-Version': APP_VERSION,
      ...(value === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: value === undefined ? undefined : JSON.stringify(value),
  });
}

function base64url(buffer) {
  return buffer.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function htmlUnescape(s) {
  return s.replace(/&(amp|lt|gt|quot|#39|#x27);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", '#x27': "'" })[e]);
}

// The hidden fields of the page's form, as a browser would send them back.
function hiddenFields(html) {
  const out = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) out[m[1]] = htmlUnescape(m[2]);
  return out;
}

// The whole sign-in: the login page, the form posted, the code from the
// redirect, the code exchanged for tokens. `verifier` overrides the PKCE
// verifier sent with the exchange (to see whether the service checks it).
// Answers {token, pkceInForm} or throws with the step that failed.
export async function signIn(target, agent, login, password, secret, { verifier } = {}) {
  const codeVerifier = base64url(crypto.randomBytes(32));
  const challenge = base64url(crypto.createHash('sha256').update(codeVerifier).digest());
  const state = base64url(crypto.randomBytes(12));
  const query = new URLSearchParams({
    client_id: CLIENT_ID,
    response_type: 'code',
    scope: 'openid email profile',
    state,
    redirect_uri: REDIRECT_URI,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  });
  const page = await request(target, agent, 'auth', 'GET', `/login/oauth/authorize?${query.toString().replace(/\+/g, '%20')}`);
  if (page.status !== 200) throw new Error(`login page: HTTP ${page.status}`);
  const form = hiddenFields(page.body);
  const pkceInForm = 'code_challenge' in form;
  if (!pkceInForm) {
    // Carried as the form carries the other fields of the query.
    form.code_challenge = challenge;
    form.code_challenge_method = 'S256';
  }
  form.username = login;
  form.password = password;
  const posted = await request(target, agent, 'auth', 'POST', '/login/oauth/authorize', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
  });
  if (posted.status !== 302) throw new Error(`login form: HTTP ${posted.status}`);
  const back = new URL(posted.headers.location);
  const code = back.searchParams.get('code');
  if (!code || back.searchParams.get('state') !== state) throw new Error('login form: no code or another state in the redirect');
  const exchanged = await request(target, agent, 'auth', 'POST', '/api/login/oauth/access_token', {
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      Authorization: `Basic ${Buffer.from(`${CLIENT_ID}:${secret}`).toString('base64')}`,
    },
    body: new URLSearchParams({
      code,
      grant_type: 'authorization_code',
      redirect_uri: REDIRECT_URI,
      code_verifier: verifier ?? codeVerifier,
    }).toString(),
  });
  if (exchanged.status !== 200) throw new Error(`token exchange: HTTP ${exchanged.status} ${exchanged.body.slice(0, 200)}`);
  const token = JSON.parse(exchanged.body).access_token;
  if (!token) throw new Error('token exchange: no access_token');
  return { token, pkceInForm };
}

// A chat completion streamed as server-sent events, read to `data: [DONE]`.
// Answers {firstEventMs, totalMs, events}; throws when the stream ends early.
export function streamCompletion(target, agent, token, sessionId, text) {
  const body = Buffer.from(JSON.stringify({ model: 'x', stream: true, messages: [{ role: 'user', content: text }] }));
  const started = performance.now();
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: target.port,
        method: 'POST',
        path: `/api/v1/session/${sessionId}/main/chat/completions`,
        agent,
        headers: {
          Host: `api.${target.domain}`,
          Authorization: `Bearer ${token}`,
          'X-App-Version': APP_VERSION,
          'Content-Type': 'application/json',
          Accept: 'text/event-stream',
          'Content-Length': body.length,
        },
      },
      (res) => {
        if (res.statusCode !== 200) {
          res.resume();
          res.on('end', () => reject(new Error(`model route: HTTP ${res.statusCode}`)));
          return;
        }
        let firstEventMs = null;
        let events = 0;
        let done = false;
        let pending = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          pending += chunk;
          let at;
          while ((at = pending.indexOf('\n\n')) >= 0) {
            const event = pending.slice(0, at);
            pending = pending.slice(at + 2);
            if (!event.startsWith('data: ')) continue;
            if (firstEventMs === null) firstEventMs = performance.now() - started;
            events++;
            if (event === 'data: [DONE]') done = true;
          }
        });
        res.on('end', () => {
          if (done) resolve({ firstEventMs, totalMs: performance.now() - started, events });
          else reject(new Error(`model route: the stream ended after ${events} events, before [DONE]`));
        });
        res.on('error', reject);
        res.on('aborted', () => reject(new Error(`model route: the stream was cut after ${events} events`)));
      },
    );
    req.setTimeout(120_000, () => req.destroy(new Error('model route: no data for 120 s')));
    req.on('error', reject);
    req.end(body);
  });
}
