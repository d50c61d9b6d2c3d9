// The scale benchmark's driver (started by scripts/bench/scale, which has
// installed what it needs, started a private PostgreSQL and made the speech
// model): for each round, N service instances behind HAProxy on one fresh
// database, the loads one at a time, the kill test with two instances, and the
// summary at the end.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import * as haproxy from './lib/haproxy.mjs';
import { json, newAgent, signIn } from './lib/http.mjs';
import * as procs from './lib/procs.mjs';
import { printSummary } from './lib/report.mjs';
import { discover } from './lib/speech.mjs';

const env = process.env;
const TMP = env.SCALE_TMP;
const SERVICE = env.SCALE_SERVICE;
const HAPROXY = env.SCALE_HAPROXY;
const PSQL = env.SCALE_PSQL;
const PG_PORT = env.SCALE_PG_PORT;
const MODEL_DIR = env.SCALE_MODEL_DIR;
const REPO = env.SCALE_REPO;
const RESULTS = env.SCALE_RESULTS;

const LOADS = ['info', 'signin', 'model', 'speech', 'kill', 'hold'];
const opts = { seconds: 20, rounds: [1, 2], only: LOADS, accounts: 16, pin: true, info: 32, signin: 8, model: 64, workers: 2 };

function parseArgs(argv) {
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--seconds') opts.seconds = Number(v());
    else if (a === '--rounds') {
      const r = v();
      opts.rounds = r === 'both' ? [1, 2] : r === '1' ? [1] : r === '2' ? [2] : null;
      if (!opts.rounds) throw new Error('--rounds is 1, 2 or both');
    } else if (a === '--only') {
      opts.only = v().split(',').filter(Boolean);
      const unknown = opts.only.filter((x) => !LOADS.includes(x));
      if (unknown.length) throw new Error(`--only takes ${LOADS.join(',')}, not ${unknown.join(',')}`);
    } else if (a === '--no-pin') opts.pin = false;
    else if (a === '--weights') v(); // the shell's: the model is made by then
    else throw new Error(`unknown option ${a}`);
  }
  if (!(opts.seconds >= 2 && opts.seconds <= 60)) throw new Error('--seconds is 2 to 60');
}

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const say = (text) => console.log(`scale: ${text}`);

function percentile(values, p) {
  if (!values.length) return null;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(p * v.length))];
}

// Appends without spreading: a load leaves hundreds of thousands of latencies.
function append(to, from) {
  for (const x of from) to.push(x);
  return to;
}

const round1 = (x, d = 1) => (x === null || x === undefined || Number.isNaN(x) ? null : Number(x.toFixed(d)));

function psql(db, sql) {
  return execFileSync(PSQL, ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', PG_PORT, '-U', 'postgres', '-d', db, '-c', sql], {
    encoding: 'utf8',
    env: { ...env, PGOPTIONS: '-c client_min_messages=warning' },
  }).trim();
}

// ---- what today's binary takes

const help = execFileSync(SERVICE, ['--help'], { encoding: 'utf8' });
const hasFlag = (flag) => new RegExp(`${flag}\\b`).test(help);
const missingFlags = [];
const warned = new Set();
// Flag pairs the binary knows; each unknown one left out with one warning.
function flags(pairs) {
  const out = [];
  for (const [flag, value] of pairs) {
    if (hasFlag(flag)) out.push(flag, value);
    else if (!warned.has(flag)) {
      warned.add(flag);
      missingFlags.push(flag);
      console.warn(`scale: warning: ${path.basename(SERVICE)} has no ${flag} yet; left out`);
    }
  }
  return out;
}

// The OAuth client secret: our own when the binary takes one, else the build's.
function clientSecret() {
  if (hasFlag('--client-secret')) return { secret: crypto.randomBytes(20).toString('hex'), from: '--client-secret' };
  const generated = path.resolve(path.dirname(SERVICE), '../generated/deployment_config.hpp');
  const m = fs.existsSync(generated) && /kClientSecret = "([^"]*)"/.exec(fs.readFileSync(generated, 'utf8'));
  if (m && m[1]) return { secret: m[1], from: path.relative(REPO, generated) };
  const file = path.join(REPO, '.deploy/client_secret');
  if (fs.existsSync(file)) return { secret: fs.readFileSync(file, 'utf8').trim(), from: '.deploy/client_secret' };
  throw new Error(`cannot find the build's OAuth client secret (${generated} or .deploy/client_secret)`);
}

// ---- a round's processes

async function startInstance(round, k, { url, domain, grpcPort, core, secret }) {
  const dir = path.join(TMP, `round${round.n}`, `instance${k + 1}`);
  const [data, home, work] = ['data', 'home', 'work'].map((d) => path.join(dir, d));
  for (const d of [data, home, path.join(work, 'audio/models')]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  // The working folder's model, which the recognition server uses first.
  fs.symlinkSync(MODEL_DIR, path.join(work, 'audio/models/vosk-model-small-streaming-ru'));
  const args = [
    SERVICE,
    ...flags([
      ['--listen', '127.0.0.1:0'],
      ['--speech-listen', '127.0.0.1:0'],
      ['--speech-advertise', `127.0.0.1:${grpcPort}`],
      ['--database', url],
      ['--data', data],
      ['--base-domain', domain],
      ['--scheme', 'http'],
      // HAProxy's X-Forwarded-For names the client (sign-in throttling by address).
      ['--trusted-proxy', '127.0.0.1'],
      ...(secret.from === '--client-secret' ? [['--client-secret', secret.secret]] : []),
    ]),
  ];
  const argv = core === null ? args : ['taskset', '-c', String(core), ...args];
  const log = path.join(dir, 'output.log');
  let ready;
  const listening = new Promise((resolve) => (ready = resolve));
  const child = procs.start(argv, {
    cwd: work,
    env: { ...env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CONFIG_HOME: path.join(home, '.config') },
    log,
    onLine: (line) => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(line);
      if (m) ready(Number(m[1]));
    },
  });
  const outcome = await Promise.race([listening, child.exited.then(() => null), sleep(60_000).then(() => undefined)]);
  if (!outcome) {
    throw new Error(
      `instance ${k + 1} did not start (${outcome === null ? 'it exited' : 'no ready line in 60 s'}):\n${fs.readFileSync(log, 'utf8').slice(-2000)}`,
    );
  }
  const started = fs
    .readFileSync(path.join(data, 'service.log'), 'utf8')
    .split('\n')
    .find((l) => l.includes('msg="service started"'));
  const speech = /recognition="?[^\s"]*:(\d+)/.exec(started ?? '');
  if (!speech) throw new Error(`instance ${k + 1}: its log names no recognition address: ${started}`);
  const model = /speech_model=("[^"]*"|\S+)/.exec(started)?.[1];
  return { k, child, pid: child.pid, httpPort: outcome, speechPort: Number(speech[1]), core, dir, model };
}

async function startHaproxy(round, instances, { httpPort, grpcPort, domain, clientCores }) {
  const dir = path.join(TMP, `round${round.n}`);
  const cfg = path.join(dir, 'haproxy.cfg');
  const socket = path.join(dir, 'haproxy.sock');
  haproxy.renderFile(path.join(REPO, 'deploy/haproxy.cfg'), cfg, { httpPort, grpcPort, domain, socket, instances, fdLimit: Number(env.SCALE_FD_LIMIT) || 0 });
  try {
    execFileSync(HAPROXY, ['-c', '-q', '-f', cfg], { stdio: 'pipe' });
  } catch (e) {
    throw new Error(`HAProxy refuses ${cfg}: ${e.stderr}`);
  }
  const log = path.join(dir, 'haproxy.log');
  const child = procs.start([HAPROXY, '-f', cfg, '-db'], { log });
  if (clientCores) {
    await sleep(100);
    try {
      procs.pin(child.pid, clientCores);
    } catch {
      // it runs anywhere then
    }
  }
  try {
    await haproxy.waitAllUp(socket);
  } catch (e) {
    throw new Error(`${e.message}\n${fs.existsSync(log) ? fs.readFileSync(log, 'utf8').slice(-2000) : ''}`);
  }
  return { child, pid: child.pid, socket };
}

// Accounts made with the service's own command, as an operator does.
async function addAccounts(round, url, count) {
  const password = crypto.randomBytes(12).toString('hex');
  const data = path.join(TMP, `round${round.n}`, 'admin');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  const accounts = [];
  for (let i = 0; i < count; i += 4) {
    await Promise.all(
      Array.from({ length: Math.min(4, count - i) }, (_, j) => {
        const login = `scale${i + j + 1}`;
        return new Promise((resolve, reject) => {
          const p = spawn(
            SERVICE,
            ['user', 'add', login, '--name', `Scale ${i + j + 1}`, '--email', `${login}@example.org`, '--balance', '100000', ...flags([['--database', url], ['--data', data]])],
            { env: { ...env, HOME: path.join(TMP, 'home') }, stdio: ['pipe', 'pipe', 'pipe'] },
          );
          let err = '';
          p.stderr.on('data', (d) => (err += d));
          p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`user add ${login}: ${err}`))));
          p.stdin.end(`${password}\n`);
          accounts.push({ login, password });
        });
      }),
    );
  }
  return accounts;
}

// ---- measuring a load

// CPU seconds so far; an instance that has ended (the kill test's) keeps its last reading.
function cpuNow(round) {
  return {
    instances: round.instances.map((i) => (i.lastCpu = procs.cpuSeconds(i.pid) ?? i.lastCpu ?? 0)),
    haproxy: procs.cpuSeconds(round.haproxy.pid) ?? 0,
    postgres: procs.treeCpuSeconds(Number(env.SCALE_PG_PID)),
  };
}

// Runs `fn` while sampling the instances' memory; answers its result with the
// wall time, the CPU each process used and the instances' peak memory and threads.
async function measured(round, fn) {
  const peak = round.instances.map(() => ({ rssMb: 0, threads: 0 }));
  const sample = () =>
    round.instances.forEach((inst, k) => {
      inst.lastCpu = procs.cpuSeconds(inst.pid) ?? inst.lastCpu;
      const m = procs.memory(inst.pid);
      if (!m) return;
      peak[k].rssMb = Math.max(peak[k].rssMb, m.rssMb);
      peak[k].threads = Math.max(peak[k].threads, m.threads);
    });
  const timer = setInterval(sample, 250);
  const before = cpuNow(round);
  const coresBefore = procs.coreTimes();
  const t0 = now();
  const result = await fn();
  const wall = (now() - t0) / 1000;
  const after = cpuNow(round);
  const coresAfter = procs.coreTimes();
  clearInterval(timer);
  sample();
  const instances = after.instances.map((v, k) => v - before.instances[k]);
  // What else ran on each instance's own core meanwhile (a build, say): the
  // figures of a load that had to share its cores are worth less.
  const others = round.instances.map((inst, k) => {
    if (inst.core === null) return null;
    const busy = (coresAfter[inst.core].busy - coresBefore[inst.core].busy) / procs.TICKS;
    return round1(Math.max(0, busy - instances[k]) / wall, 2);
  });
  return {
    result,
    wall,
    cpu: { instances, haproxy: after.haproxy - before.haproxy, postgres: after.postgres - before.postgres },
    peak,
    others,
  };
}

// Runs a load split over the generator threads; answers the merged results.
function runWorkers(spec) {
  const n = opts.workers;
  const shares = Array.from({ length: n }, (_, w) => {
    const part = (count) => Math.floor(count / n) + (w < count % n ? 1 : 0);
    const offset = (count) => w * Math.floor(count / n) + Math.min(w, count % n);
    return {
      ...spec,
      offset: offset(spec.info || spec.signin || spec.model || 0),
      info: spec.info ? part(spec.info) : 0,
      signin: spec.signin ? part(spec.signin) : 0,
      model: spec.model ? part(spec.model) : 0,
      speech: spec.speech ? spec.speech.filter((_, i) => i % n === w) : null,
    };
  });
  return Promise.all(
    shares.map(
      (data) =>
        new Promise((resolve, reject) => {
          const worker = new Worker(new URL('./lib/worker.mjs', import.meta.url), { workerData: data });
          worker.once('message', (m) => (m.error ? reject(new Error(m.error)) : resolve(m)));
          worker.once('error', reject);
        }),
    ),
  ).then((parts) => {
    const out = { sessions: { opened: 0, closed: 0, unclosed: [] } };
    for (const p of parts) {
      for (const [kind, t] of Object.entries(p)) {
        if (kind === 'sessions') {
          out.sessions.opened += t.opened;
          out.sessions.closed += t.closed;
          append(out.sessions.unclosed, t.unclosed);
        } else if (kind === 'speech') append((out.speech ??= []), t);
        else {
          const m = (out[kind] ??= { lat: [], extra: [], ok: 0, failed: 0, reasons: {}, records: t.records ? [] : null });
          append(m.lat, t.lat);
          append(m.extra, t.extra);
          m.ok += t.ok;
          m.failed += t.failed;
          for (const [r, c] of Object.entries(t.reasons)) m.reasons[r] = (m.reasons[r] ?? 0) + c;
          if (t.records) append(m.records, t.records);
        }
      }
    }
    return out;
  });
}

function httpFigures(t, m, round) {
  const served = t.ok;
  const inst = m.cpu.instances.reduce((a, b) => a + b, 0);
  const perReq = (s) => (served ? round1((s / served) * 1e6, 0) : null);
  return {
    requests: served,
    errors: t.failed,
    errorReasons: t.reasons,
    perSecond: round1(served / m.wall),
    p50Ms: round1(percentile(t.lat, 0.5), 2),
    p99Ms: round1(percentile(t.lat, 0.99), 2),
    cpuUsPerRequest: { instancesAndHaproxy: perReq(inst + m.cpu.haproxy), instances: perReq(inst), haproxy: perReq(m.cpu.haproxy), postgres: perReq(m.cpu.postgres) },
    instanceCpuShare: m.cpu.instances.map((c) => round1(c / m.wall, 2)),
    othersOnInstanceCores: m.others,
    instances: round.instances.map((inst, k) => ({ peakRssMb: round1(m.peak[k].rssMb), peakThreads: m.peak[k].threads })),
  };
}

async function balancing(round, before) {
  const after = await haproxy.servers(round.haproxy.socket);
  const out = {};
  for (const [backend, list] of Object.entries(after)) {
    out[backend] = Object.fromEntries(Object.entries(list).map(([s, v]) => [s, v.sessions - (before?.[backend]?.[s]?.sessions ?? 0)]));
  }
  return out;
}

async function httpLoad(round, kind, concurrency, extra = {}) {
  say(`round ${round.n}: ${kind}, ${concurrency} clients, ${opts.seconds} s`);
  const stats0 = await haproxy.servers(round.haproxy.socket);
  const m = await measured(round, () =>
    runWorkers({ target: round.target, tokens: round.tokens, [kind]: concurrency, untilMs: now() + opts.seconds * 1000, ...extra }),
  );
  const t = m.result[kind];
  const fig = { concurrency, ...httpFigures(t, m, round), balancing: await balancing(round, stats0) };
  if (kind === 'model') {
    fig.firstEventP50Ms = round1(percentile(t.extra, 0.5), 2);
    fig.firstEventP99Ms = round1(percentile(t.extra, 0.99), 2);
    fig.note = 'one request = open a session, stream an answer to [DONE], keep-alive, close (4 HTTP requests); first event: from the chat request';
    await closeSessions(round, m.result.sessions.unclosed);
  }
  if (kind === 'signin') fig.note = 'one request = the whole sign-in: login page, form, code exchange (3 HTTP requests)';
  return fig;
}

async function closeSessions(round, list) {
  const agent = newAgent();
  let failed = 0;
  for (const s of list) {
    let done = false;
    for (let attempt = 0; attempt < 3 && !done; attempt++) {
      try {
        done = (await json(round.target, agent, 'DELETE', `/api/v1/session/${s.id}/active`, s.token)).status === 200;
      } catch {
        await sleep(500);
      }
    }
    if (!done) failed++;
  }
  agent.destroy();
  return failed;
}

// Remote sessions for recognition streams, one per conversation, kept for the round.
async function speechSessions(round, count) {
  const agent = newAgent();
  while (round.speechSessions.length < count) {
    const token = round.tokens[round.speechSessions.length % round.tokens.length];
    const r = await json(round.target, agent, 'POST', '/api/v1/session/', token, { type: 'remote' });
    if (r.status !== 200) throw new Error(`opening a session for recognition: HTTP ${r.status} ${r.body}`);
    const body = JSON.parse(r.body);
    round.speechSessions.push({ token: body.iamToken, id: body.sessionId, userToken: token, phase: Math.floor(Math.random() * 75) });
  }
  agent.destroy();
  return round.speechSessions.slice(0, count);
}

function speechFigures(streams, m, round) {
  const all = (f) => streams.flatMap(f);
  const bursts = streams.reduce((a, s) => a + s.bursts, 0);
  const finals = streams.reduce((a, s) => a + s.finals, 0);
  const audioSeconds = streams.reduce((a, s) => a + s.chunks, 0) * 0.04;
  const inst = m.cpu.instances.reduce((a, b) => a + b, 0);
  const delays = all((s) => s.delays);
  return {
    streams: streams.length,
    bursts,
    finals,
    missing: Math.max(0, bursts - finals),
    spurious: streams.reduce((a, s) => a + s.spurious, 0),
    failedStreams: streams.reduce((a, s) => a + s.failures.length, 0),
    refused: streams.find((s) => s.refused)?.refused ?? null,
    delayP10Ms: round1(percentile(delays, 0.1), 0),
    delayP50Ms: round1(percentile(delays, 0.5), 0),
    delayP90Ms: round1(percentile(delays, 0.9), 0),
    delayP99Ms: round1(percentile(delays, 0.99), 0),
    delayMaxMs: round1(percentile(delays, 1), 0),
    clientLateP99Ms: round1(percentile(all((s) => s.lateness), 0.99), 1),
    audioSeconds: round1(audioSeconds, 0),
    cpuPerAudioSecond: audioSeconds ? round1(inst / audioSeconds, 4) : null,
    // Over the time every stream ran (the wall time less the start and the end):
    // the share of a core that N real-time streams take.
    instanceCpuShare: m.cpu.instances.map((c) => round1(c / (audioSeconds / Math.max(1, streams.length)), 3)),
    haproxyCpuPerAudioSecond: audioSeconds ? round1(m.cpu.haproxy / audioSeconds, 4) : null,
    othersOnInstanceCores: m.others,
    instances: round.instances.map((_, k) => ({ peakRssMb: round1(m.peak[k].rssMb), peakThreads: m.peak[k].threads })),
  };
}

// Recognition capacity: more simultaneous real-time streams at each step until
// a step falls behind. A step keeps up when every burst got its final, no
// stream failed, no instance used more than half of its core (a decode at a
// real-time factor of at most 0.5), and the slowest finals (p99) came no more
// than 250 ms (half the burst's length) later than with the fewest streams.
async function speechLoad(round) {
  const cores = round.instances.map((i) => (i.core === null ? round.coresEach : 1));
  const steps = [];
  let baseline = null;
  let sustained = 0;
  const first = 4 * round.instances.length;
  // Doubling until a step falls behind, then once halfway back between the last
  // step that kept up and the first that did not.
  let n = first;
  let failedAt = null;
  let bisected = false;
  while (n <= 512 * round.instances.length) {
    say(`round ${round.n}: speech, ${n} real-time streams, ${opts.seconds} s`);
    const sessions = await speechSessions(round, n);
    const stats0 = await haproxy.servers(round.haproxy.socket);
    const m = await measured(round, () =>
      runWorkers({ target: round.target, tokens: round.tokens, grpc: `127.0.0.1:${round.grpcPort}`, speech: sessions, untilMs: now() + opts.seconds * 1000, reconnect: false }),
    );
    const fig = speechFigures(m.result.speech, m, round);
    fig.balancing = (await balancing(round, stats0)).kelvoran_grpc_instances;
    if (fig.refused) throw new Error(`the recognition server refused the streams: ${fig.refused}`);
    if (baseline === null) baseline = fig.delayP99Ms;
    const reasons = [];
    if (fig.missing > 0) reasons.push(`${fig.missing} finals missing`);
    if (fig.failedStreams > 0) reasons.push(`${fig.failedStreams} streams failed`);
    fig.instanceCpuShare.forEach((share, k) => {
      if (share > 0.5 * cores[k]) reasons.push(`instance ${k + 1} used ${share} of its ${cores[k]} core(s)`);
    });
    if (fig.delayP99Ms > baseline + 250) reasons.push(`p99 delay ${fig.delayP99Ms} ms against ${baseline} ms at ${first} streams`);
    const clientBehind = fig.clientLateP99Ms > 20;
    if (clientBehind) reasons.push(`the client sent late (p99 ${fig.clientLateP99Ms} ms): this step measures the client`);
    fig.keptUp = reasons.length === 0;
    fig.fellBehind = reasons;
    steps.push(fig);
    if (clientBehind) break;
    if (fig.keptUp) sustained = n;
    else failedAt = n;
    if (failedAt === null) {
      n *= 2;
      continue;
    }
    const k = round.instances.length;
    const mid = Math.round((sustained + failedAt) / 2 / k) * k;
    if (bisected || !sustained || mid <= sustained || mid >= failedAt) break;
    bisected = true;
    n = mid;
  }
  const lastGood = steps.filter((s) => s.keptUp).at(-1);
  const totalCores = cores.reduce((a, b) => a + b, 0);
  return {
    steps,
    sustainedStreams: sustained,
    cores: totalCores,
    streamsPerCore: round1(sustained / totalCores, 1),
    // From the cost of a stream: how many fit in half a core.
    streamsPerCoreByCpu: lastGood?.cpuPerAudioSecond ? round1(0.5 / lastGood.cpuPerAudioSecond, 0) : null,
    criterion:
      'every final comes, no stream fails, each instance uses at most half its core (real-time factor <= 0.5), p99 burst-end-to-final delay within 250 ms of the first step',
  };
}

// Connections that sent one request and then stay open, saying nothing (desktops
// between two keep-alives), straight to an instance's HTTP port.
async function idleConnections(port, domain, count) {
  const sockets = [];
  const request = `GET /api/v1/models HTTP/1.1\r\nHost: api.${domain}\r\n\r\n`;
  for (let i = 0; i < count; i += 250) {
    const batch = Array.from({ length: Math.min(250, count - i) }, () =>
      new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
        socket.once('data', () => resolve(socket));
        socket.once('error', () => resolve(null));
        socket.setTimeout(20_000, () => resolve(null));
      }),
    );
    for (const s of await Promise.all(batch)) if (s) sockets.push(s);
  }
  return sockets;
}

// What one instance holds: 5,000 idle connections and 200 recognition streams at
// real-time pace at once; its peak memory and threads meanwhile.
async function holdLoad(round) {
  const inst = round.instances[0];
  say(`round ${round.n}: 5,000 idle connections and 200 real-time streams on instance 1`);
  const sockets = await idleConnections(inst.httpPort, round.target.domain, 5000);
  const sessions = await speechSessions(round, 200);
  // Straight to the instance's recognition port: this measures the instance, not the balancer.
  const m = await measured(round, () =>
    runWorkers({ target: round.target, tokens: round.tokens, grpc: `127.0.0.1:${inst.speechPort}`, speech: sessions, untilMs: now() + opts.seconds * 1000, reconnect: false }),
  );
  const open = sockets.filter((s) => !s.destroyed).length;
  for (const s of sockets) s.destroy();
  const fig = speechFigures(m.result.speech, m, round);
  return {
    idleConnectionsHeld: open,
    streams: fig.streams,
    missingFinals: fig.missing,
    failedStreams: fig.failedStreams,
    delayP99Ms: fig.delayP99Ms,
    peakRssMb: round1(m.peak[0].rssMb),
    peakThreads: m.peak[0].threads,
    instanceCpuShare: fig.instanceCpuShare[0],
  };
}

async function accountsMinutes(round) {
  const rows = psql(
    round.db,
    `SELECT u.login, u.balance, COALESCE(SUM(s.charged_minutes), 0), COUNT(s.id) FROM users u LEFT JOIN sessions s ON s.user_id = u.id WHERE u.login LIKE 'scale%' GROUP BY u.login, u.balance ORDER BY u.login`,
  );
  return Object.fromEntries(
    rows
      .split('\n')
      .filter(Boolean)
      .map((l) => {
        const [login, balance, charged, sessions] = l.split('|');
        return [login, { balance: Number(balance), charged: Number(charged), sessions: Number(sessions) }];
      }),
  );
}

// Kill test: a mixed load, then one instance killed with SIGKILL while it serves.
async function killTest(round) {
  const victim = round.instances[0];
  const speechCount = 8;
  say(`round ${round.n}: kill test, mixed load for ${opts.seconds} s, instance 1 killed at ${round1(opts.seconds / 3)} s`);
  // Sessions of their own, so that every charge is the test's.
  const sessions = [];
  {
    const agent = newAgent();
    for (let i = 0; i < speechCount; i++) {
      const token = round.tokens[i % round.tokens.length];
      const r = await json(round.target, agent, 'POST', '/api/v1/session/', token, { type: 'remote' });
      const body = JSON.parse(r.body);
      sessions.push({ token: body.iamToken, id: body.sessionId, userToken: token, phase: Math.floor(Math.random() * 75) });
    }
    agent.destroy();
  }
  const before = await accountsMinutes(round);
  const stats0 = await haproxy.servers(round.haproxy.socket);
  const start = now();
  const untilMs = start + opts.seconds * 1000;
  let killAt = null;
  let downAt = null;
  const killer = (async () => {
    await sleep((opts.seconds * 1000) / 3);
    killAt = now();
    victim.child.kill('SIGKILL');
    while (now() < untilMs) {
      const s = await haproxy.servers(round.haproxy.socket).catch(() => null);
      if (s && s.kelvoran_http_instances?.kelvoran1?.status.startsWith('DOWN')) {
        downAt = now();
        break;
      }
      await sleep(100);
    }
  })();
  const m = await measured(round, () =>
    runWorkers({ target: round.target, tokens: round.tokens, grpc: `127.0.0.1:${round.grpcPort}`, info: 8, model: 4, speech: sessions, untilMs, reconnect: true, records: true }),
  );
  await killer;
  const victimExit = await victim.child.exited;
  const unclosed = await closeSessions(round, [...m.result.sessions.unclosed, ...sessions.map((s) => ({ id: s.id, token: s.userToken }))]);
  const after = await accountsMinutes(round);

  const http = {};
  for (const kind of ['info', 'model']) {
    const rec = m.result[kind].records;
    http[kind] = {
      requests: rec.length,
      failedBeforeKill: rec.filter((r) => !r[2] && r[1] < killAt).length,
      inFlightAtKill: rec.filter((r) => r[0] < killAt && r[1] >= killAt).length,
      failedInFlight: rec.filter((r) => !r[2] && r[0] < killAt && r[1] >= killAt).length,
      startedAfterKill: rec.filter((r) => r[0] >= killAt).length,
      failedAfterKill: rec.filter((r) => !r[2] && r[0] >= killAt).length,
      reasons: m.result[kind].reasons,
    };
  }
  const streams = m.result.speech;
  const accounts = Object.entries(after).map(([login, a]) => {
    const b = before[login] ?? { balance: 100000, charged: 0, sessions: 0 };
    return { login, taken: b.balance - a.balance, charged: a.charged - b.charged, sessions: a.sessions - b.sessions };
  });
  const mismatched = accounts.filter((a) => a.taken !== a.charged);
  return {
    killedInstance: 1,
    killedAtS: round1((killAt - start) / 1000, 2),
    markedDownAfterMs: downAt ? round1(downAt - killAt, 0) : null,
    killedExit: victimExit.signal ?? victimExit.code,
    http,
    everyLaterRequestSucceeded: http.info.failedAfterKill + http.model.failedAfterKill === 0,
    speech: {
      streams: streams.length,
      failedStreams: streams.reduce((a, s) => a + s.failures.length, 0),
      reopened: streams.reduce((a, s) => a + s.reopened, 0),
      finalsAfterReopen: streams.reduce((a, s) => a + s.reopenedFinals, 0),
      failureCodes: [...new Set(streams.flatMap((s) => s.failures.map((f) => f.code)))],
      bursts: streams.reduce((a, s) => a + s.bursts, 0),
      finals: streams.reduce((a, s) => a + s.finals, 0),
    },
    balancing: await balancing(round, stats0),
    minutes: {
      accounts: accounts.length,
      sessions: accounts.reduce((a, x) => a + x.sessions, 0),
      minutesCharged: accounts.reduce((a, x) => a + x.charged, 0),
      minutesTaken: accounts.reduce((a, x) => a + x.taken, 0),
      mismatched,
      sessionsLeftOpen: unclosed,
      consistent: mismatched.length === 0,
    },
    survivor: { instance: 2, peakRssMb: round1(m.peak[1].rssMb), peakThreads: m.peak[1].threads },
  };
}

// ---- a round

async function runRound(n, setup) {
  const round = { n, instances: [], speechSessions: [] };
  round.db = `scale_round${n}`;
  psql('postgres', `DROP DATABASE IF EXISTS ${round.db}`);
  psql('postgres', `CREATE DATABASE ${round.db}`);
  const url = `postgresql://postgres@127.0.0.1:${PG_PORT}/${round.db}`;
  const httpPort = await procs.freePort();
  const grpcPort = await procs.freePort();
  const domain = `localhost:${httpPort}`;
  round.grpcPort = grpcPort;
  round.target = { port: httpPort, domain };
  round.coresEach = setup.instanceCores ? 1 : procs.allowedCores().length;
  say(`round ${n}: ${n} instance(s) behind HAProxy (HTTP 127.0.0.1:${httpPort}, gRPC 127.0.0.1:${grpcPort}), database ${round.db}`);
  // One after the other: the first creates the schema (they take turns anyway).
  for (let k = 0; k < n; k++) {
    const core = setup.instanceCores ? setup.instanceCores[k] : null;
    round.instances.push(await startInstance(round, k, { url, domain, grpcPort, core, secret: setup.secret }));
  }
  round.haproxy = await startHaproxy(round, round.instances, { httpPort, grpcPort, domain, clientCores: setup.clientCores });
  const result = {
    instances: n,
    pinnedCores: round.instances.map((i) => i.core),
    speechModel: round.instances[0].model,
    loads: {},
  };
  try {
    const accounts = await addAccounts(round, url, opts.accounts);
    const agent = newAgent();
    round.tokens = [];
    let pkceInForm = false;
    for (const a of accounts) {
      const s = await signIn(round.target, agent, a.login, a.password, setup.secret.secret);
      round.tokens.push(s.token);
      pkceInForm = s.pkceInForm;
    }
    // Does the service check the PKCE verifier? A sign-in with a wrong one tells.
    let pkce;
    try {
      await signIn(round.target, agent, accounts[0].login, accounts[0].password, setup.secret.secret, { verifier: 'not-the-verifier-' + 'x'.repeat(30) });
      pkce = 'not checked: a wrong code_verifier still gets a token';
    } catch (e) {
      const why = /HTTP \d+/.exec(e.message)?.[0] ?? e.message.slice(0, 60);
      const code = /"error":"([^"]+)"/.exec(e.message)?.[1];
      pkce = `checked: a wrong code_verifier is refused (${why}${code ? ` ${code}` : ''})`;
    }
    agent.destroy();
    result.pkce = { carriedByLoginForm: pkceInForm, verifier: pkce };
    try {
      const answer = await discover(`127.0.0.1:${grpcPort}`);
      result.discovery = { answer, haproxy: `127.0.0.1:${grpcPort}`, pointsAtHaproxy: answer === `127.0.0.1:${grpcPort}` };
    } catch (e) {
      result.discovery = { error: String(e.message) };
    }

    // What the instances cost doing nothing, for reading the figures below.
    const idle = await measured(round, () => sleep(3000));
    result.idleCpuShare = idle.cpu.instances.map((c) => round1(c / idle.wall, 3));

    if (opts.only.includes('info')) result.loads.info = await httpLoad(round, 'info', opts.info);
    if (opts.only.includes('signin')) result.loads.signin = await httpLoad(round, 'signin', opts.signin, { accounts, secret: setup.secret.secret });
    if (opts.only.includes('model')) result.loads.model = await httpLoad(round, 'model', opts.model);
    if (opts.only.includes('speech')) result.loads.speech = await speechLoad(round);
    if (opts.only.includes('kill') && n >= 2) result.loads.kill = await killTest(round);
    if (opts.only.includes('hold') && n === 1) result.loads.hold = await holdLoad(round);
    const left = round.speechSessions.map((s) => ({ id: s.id, token: s.userToken }));
    if (left.length) await closeSessions(round, left);
  } finally {
    await procs.stop(round.haproxy.child, 'SIGTERM', 5000);
    // Each instance should stop by itself on SIGTERM: how long it takes, and how it ends.
    result.stops = await Promise.all(
      round.instances.map(async (inst) => {
        if (inst.child.exitCode !== null || inst.child.signalCode !== null) return { instance: inst.k + 1, ended: 'killed before' };
        const how = await procs.stop(inst.child, 'SIGTERM', 15_000);
        return { instance: inst.k + 1, exitCode: how.code, signal: how.signal, ms: round1(how.ms, 0) };
      }),
    );
  }
  return result;
}

async function main() {
  parseArgs(process.argv.slice(2));
  if (env.SCALE_CHECK_ARGS) return; // the shell asks before it sets anything up
  if (opts.only.includes('kill') && !opts.rounds.includes(2)) say('the kill test needs two instances: it runs in round 2 only');
  procs.setPidFile(path.join(TMP, 'pids'));
  const secret = clientSecret();
  const most = Math.max(...opts.rounds);
  let instanceCores = null;
  let clientCores = null;
  const allowed = procs.allowedCores();
  if (opts.pin && allowed.length >= most + 1) {
    instanceCores = await procs.quietestCores(most);
    clientCores = allowed.filter((c) => !instanceCores.includes(c));
    try {
      procs.pin(process.pid, clientCores);
    } catch {
      say('cannot move the load generator off the instances\' cores (taskset failed): it shares them');
    }
    say(`each instance on a core of its own (${instanceCores.join(', ')}); HAProxy and the load generator on ${clientCores.join(',')}`);
  } else if (opts.pin) {
    say(`only ${allowed.length} core(s): the instances are not pinned (streams per core are then counted over all cores)`);
  }
  const out = {
    when: new Date().toISOString(),
    seconds: opts.seconds,
    service: path.relative(REPO, SERVICE),
    haproxy: execFileSync(HAPROXY, ['-v'], { encoding: 'utf8' }).split('\n')[0],
    postgres: psql('postgres', 'SHOW server_version'),
    cores: allowed.length,
    clientSecretFrom: secret.from,
    speechModel: { dir: 'scripts/rig/sherpa-model --weights ' + env.SCALE_WEIGHTS, decodeCost: JSON.parse(env.SCALE_DECODE_COST || 'null') },
    flagsMissing: missingFlags,
    rounds: {},
  };
  try {
    for (const n of opts.rounds) out.rounds[n] = await runRound(n, { secret, instanceCores, clientCores });
  } finally {
    out.flagsMissing = missingFlags;
    fs.mkdirSync(path.dirname(RESULTS), { recursive: true });
    fs.writeFileSync(RESULTS, JSON.stringify(out, null, 2) + '\n');
    await procs.stopAll();
  }
  printSummary(out);
  say(`results in ${path.relative(process.cwd(), RESULTS) || RESULTS}`);
}

main().catch(async (e) => {
  console.error(`scale: ${e.message}`);
  await procs.stopAll();
  process.exit(1);
});
