// deploy/haproxy.cfg made to run on loopback: the same file with the process
// settings of `global` replaced (no chroot, no user change, no syslog, in the
// foreground, a stats socket of our own), the `bind` lines on the ports found,
// one `server` line per instance and the base domain of the rig.
import fs from 'node:fs';
import net from 'node:net';

const DROPPED_IN_GLOBAL = /^\s*(log|chroot|user|group|daemon|stats)\b/;

export function render(template, { httpPort, grpcPort, domain, socket, instances, fdLimit }) {
  const out = [];
  let section = '';
  let serversDone = false;
  for (const line of template.split('\n')) {
    const header = /^(global|defaults|frontend|backend|listen)\b\s*(\S*)/.exec(line);
    if (header) {
      section = `${header[1]} ${header[2]}`.trim();
      serversDone = false;
      out.push(line);
      if (section === 'global') out.push(`    stats socket ${socket} mode 600 level admin`);
      continue;
    }
    if (section === 'global' && DROPPED_IN_GLOBAL.test(line)) continue;
    // No more connections than the descriptors this process may have allow (two each).
    const maxconn = /^(\s*)maxconn\s+(\d+)(.*)$/.exec(line);
    if (section === 'global' && maxconn && fdLimit) {
      out.push(`${maxconn[1]}maxconn ${Math.min(Number(maxconn[2]), Math.floor((fdLimit - 200) / 2))}${maxconn[3]}`);
      continue;
    }
    const bind = /^(\s*)bind\s+\S+(.*)$/.exec(line);
    if (bind && section.startsWith('frontend')) {
      const port = section.includes('grpc') ? grpcPort : httpPort;
      out.push(`${bind[1]}bind 127.0.0.1:${port}${bind[2]}`);
      continue;
    }
    const server = /^(\s*)server\s+\S+\s+\S+(.*)$/.exec(line);
    if (server && section.startsWith('backend')) {
      if (serversDone) continue;
      serversDone = true;
      const grpc = section.includes('grpc');
      instances.forEach((inst, k) => {
        const rest = server[2].replace(/\bport\s+\d+/, `port ${inst.httpPort}`);
        out.push(`${server[1]}server kelvoran${k + 1} 127.0.0.1:${grpc ? inst.speechPort : inst.httpPort}${rest}`);
      });
      continue;
    }
    out.push(line.replace(/\bexample\.org\b/g, domain));
  }
  return out.join('\n');
}

// A command on the stats socket; answers its output.
export function command(socket, text) {
  return new Promise((resolve, reject) => {
    const c = net.connect(socket);
    let data = '';
    c.on('connect', () => c.end(`${text}\n`));
    c.on('data', (d) => (data += d));
    c.on('end', () => resolve(data));
    c.on('error', reject);
  });
}

// The servers of each backend: {backend: {server: {status, sessions}}}.
export async function servers(socket) {
  const csv = await command(socket, 'show stat');
  const lines = csv.split('\n').filter(Boolean);
  const head = lines[0].replace(/^# /, '').split(',');
  const col = (name) => head.indexOf(name);
  const out = {};
  for (const line of lines.slice(1)) {
    const f = line.split(',');
    const [px, sv] = [f[col('pxname')], f[col('svname')]];
    if (sv === 'FRONTEND' || sv === 'BACKEND') continue;
    (out[px] ??= {})[sv] = { status: f[col('status')], sessions: Number(f[col('stot')]) };
  }
  return out;
}

export async function waitAllUp(socket, patienceMs = 20_000) {
  const deadline = performance.now() + patienceMs;
  let last = null;
  while (performance.now() < deadline) {
    try {
      last = await servers(socket);
      const all = Object.values(last).flatMap((b) => Object.values(b));
      if (all.length && all.every((s) => s.status === 'UP')) return last;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`HAProxy's servers are not all up: ${JSON.stringify(last)}`);
}

export function renderFile(templatePath, target, options) {
  fs.writeFileSync(target, render(fs.readFileSync(templatePath, 'utf8'), options));
}
