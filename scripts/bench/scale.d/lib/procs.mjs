// The processes the benchmark starts, and what /proc says about them.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';

export const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// Every pid started goes into this file, so that the shell around us ends them
// even if this process is killed before it can.
let pidFile = null;
export function setPidFile(file) {
  pidFile = file;
}

const children = new Set();

// Starts a program in the background; `onLine` sees its standard output line by line.
export function start(argv, { cwd, env, onLine, log }) {
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  const child = spawn(argv[0], argv.slice(1), { cwd, env, stdio: ['ignore', 'pipe', out] });
  if (pidFile && child.pid) fs.appendFileSync(pidFile, `${child.pid}\n`);
  children.add(child);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.exited.then(() => {
    children.delete(child);
    // Only live children stay listed: a pid that has ended may be someone else's soon.
    if (pidFile) fs.writeFileSync(pidFile, [...children].map((c) => `${c.pid}\n`).join(''));
  });
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    pending += d;
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 1);
      if (log) fs.appendFileSync(log, line + '\n');
      onLine?.(line);
    }
  });
  if (typeof out === 'number') fs.closeSync(out);
  return child;
}

// Ends a child with `signal` and waits for it; SIGKILL after `patienceMs`.
export async function stop(child, signal = 'SIGTERM', patienceMs = 15_000) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exited;
  const began = performance.now();
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), patienceMs);
  const how = await child.exited;
  clearTimeout(timer);
  return { ...how, ms: performance.now() - began };
}

export async function stopAll() {
  await Promise.all([...children].map((c) => stop(c, 'SIGTERM', 5000)));
}

// A port free on 127.0.0.1 now (the caller binds it soon after).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The name, in parentheses, may hold spaces: the fields start after the last ')'.
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// CPU seconds a process has used (user + system); with `children`, also what its
// ended children used (cutime + cstime).
export function cpuSeconds(pid, { children: withChildren = false } = {}) {
  try {
    const f = statFields(pid);
    // fields after the name: state(0) ppid(1) … utime(11) stime(12) cutime(13) cstime(14)
    let ticks = Number(f[11]) + Number(f[12]);
    if (withChildren) ticks += Number(f[13]) + Number(f[14]);
    return ticks / TICKS;
  } catch {
    return null;
  }
}

// The PostgreSQL server's CPU: the postmaster, its live backends and those that ended.
export function treeCpuSeconds(pid) {
  let total = cpuSeconds(pid, { children: true }) ?? 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const f = statFields(entry);
      if (Number(f[1]) === pid) total += (Number(f[11]) + Number(f[12])) / TICKS;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// Resident memory (MB) and thread count of a process.
export function memory(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) / 1024;
    const threads = Number(/Threads:\s+(\d+)/.exec(status)?.[1] ?? 0);
    return { rssMb: rss, threads };
  } catch {
    return null;
  }
}

// The cores this process may run on.
export function allowedCores() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const list = /Cpus_allowed_list:\s+(\S+)/.exec(text)?.[1] ?? `0-${os.cpus().length - 1}`;
  const out = [];
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (b ?? a); c++) out.push(c);
  }
  return out;
}

// Busy and total time of each core so far (clock ticks), by core number.
export function coreTimes() {
  const out = {};
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^cpu(\d+)\s+(.*)$/.exec(line);
    if (!m) continue;
    const v = m[2].split(' ').map(Number);
    out[m[1]] = { busy: v[0] + v[1] + v[2] + v[5] + v[6] + v[7], all: v.reduce((a, b) => a + b, 0) };
  }
  return out;
}

// The `n` allowed cores that were least busy over the last second (others may
// be compiling on this machine), least busy first.
export async function quietestCores(n) {
  const a = coreTimes();
  await new Promise((r) => setTimeout(r, 1000));
  const b = coreTimes();
  return allowedCores()
    .map((c) => ({ c, busy: (b[c].busy - a[c].busy) / Math.max(1, b[c].all - a[c].all) }))
    .sort((x, y) => x.busy - y.busy)
    .slice(0, n)
    .map((x) => x.c);
}

// Moves every thread of `pid` onto `cores`.
export function pin(pid, cores) {
  execFileSync('taskset', ['-a', '-p', '-c', cores.join(','), String(pid)], { stdio: 'ignore' });
}
