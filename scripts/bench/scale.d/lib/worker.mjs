// One load generator thread: runs its share of a load until the time given and
// posts back what every request did. Closed loop: each of its clients sends
// the next request when the last one has been answered.
import { parentPort, workerData } from 'node:worker_threads';
import { json, newAgent, signIn, streamCompletion } from './http.mjs';
import { runConversation } from './speech.mjs';

const now = () => performance.timeOrigin + performance.now();

// What one kind of request did: latencies of the good ones, failures by reason,
// and with `keep` every request's start, end and outcome (for the kill test).
function tally(keep) {
  return { lat: [], extra: [], ok: 0, failed: 0, reasons: {}, records: keep ? [] : null };
}

async function timed(t, fn) {
  const start = now();
  try {
    const extra = await fn();
    const end = now();
    t.ok++;
    t.lat.push(end - start);
    if (extra !== undefined) t.extra.push(extra);
    if (t.records) t.records.push([start, end, 1]);
    return true;
  } catch (e) {
    const end = now();
    t.failed++;
    const reason = String(e?.message ?? e).slice(0, 160);
    t.reasons[reason] = (t.reasons[reason] ?? 0) + 1;
    if (t.records) t.records.push([start, end, 0]);
    return false;
  }
}

function expect(status, want, what) {
  if (status !== want) throw new Error(`${what}: HTTP ${status}`);
}

async function infoClient(w, i, t) {
  const agent = newAgent();
  const token = w.tokens[i % w.tokens.length];
  while (now() < w.untilMs) {
    await timed(t, async () => {
      const r = await json(w.target, agent, 'GET', '/api/v1/user/info', token);
      expect(r.status, 200, 'user/info');
    });
  }
  agent.destroy();
}

async function signinClient(w, i, t) {
  const agent = newAgent();
  const account = w.accounts[i % w.accounts.length];
  while (now() < w.untilMs) {
    await timed(t, () => signIn(w.target, agent, account.login, account.password, w.secret).then(() => undefined));
  }
  agent.destroy();
}

// A conversation's use of the model route: open a remote session, stream one
// answer, keep the session alive once (it is charged), close it.
async function modelClient(w, i, t, sessions) {
  const agent = newAgent();
  const token = w.tokens[i % w.tokens.length];
  let n = 0;
  while (now() < w.untilMs) {
    let id = null;
    await timed(t, async () => {
      const opened = await json(w.target, agent, 'POST', '/api/v1/session/', token, { type: 'remote' });
      expect(opened.status, 200, 'session');
      id = JSON.parse(opened.body).sessionId;
      sessions.opened++;
      const s = await streamCompletion(w.target, agent, token, id, `Вопрос ${i}-${n++}: что сказать дальше?`);
      const kept = await json(w.target, agent, 'PATCH', `/api/v1/session/${id}/active`, token);
      expect(kept.status, 200, 'keep-alive');
      const closed = await json(w.target, agent, 'DELETE', `/api/v1/session/${id}/active`, token);
      expect(closed.status, 200, 'close');
      sessions.closed++;
      id = null;
      return s.firstEventMs;
    });
    if (id) sessions.unclosed.push({ token, id }); // closed later by the harness
  }
  agent.destroy();
}

async function main() {
  const w = workerData;
  const result = {};
  const runs = [];
  const sessions = { opened: 0, closed: 0, unclosed: [] };
  const keep = Boolean(w.records);
  const clients = (n, kind, fn) => {
    const t = (result[kind] = tally(keep));
    for (let i = 0; i < n; i++) runs.push(fn(w, w.offset + i, t, sessions));
  };
  if (w.info) clients(w.info, 'info', infoClient);
  if (w.signin) clients(w.signin, 'signin', signinClient);
  if (w.model) clients(w.model, 'model', modelClient);
  if (w.speech) {
    result.speech = [];
    for (const [k, s] of w.speech.entries()) {
      runs.push(
        runConversation({ address: w.grpc, token: s.token, untilMs: w.untilMs, reconnect: w.reconnect, phase: s.phase }).then((r) =>
          result.speech.push(r),
        ),
      );
      // The streams start spread over a second, as desktops do, not in one instant.
      if (k + 1 < w.speech.length) await new Promise((r) => setTimeout(r, 1000 / w.speech.length));
    }
  }
  await Promise.all(runs);
  result.sessions = sessions;
  parentPort.postMessage(result);
}

main().catch((e) => {
  parentPort.postMessage({ error: String(e?.stack ?? e) });
});
