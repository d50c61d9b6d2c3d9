// A private D-Bus session with an unlocked gnome-keyring (the Secret Service),
// for a program that keeps secrets there; secret-tool looks inside it.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './harness.mjs';
import { eventually } from './eventually.mjs';

export async function startKeyring() {
  const dir = tempDir('kelvoran-keyring-');
  const env = { ...process.env, XDG_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: path.join(dir, 'run') };
  fs.mkdirSync(env.XDG_DATA_HOME, { mode: 0o700 });
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  bus.stdout.on('data', (c) => { out += c; });
  const address = await eventually(() => out.split('\n')[0].trim(), { what: 'the D-Bus address' });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env, input: 'rigpass', stdio: ['pipe', 'ignore', 'ignore'] });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address, XDG_DATA_HOME: env.XDG_DATA_HOME },
    // What secret-tool finds for these attributes, or null.
    lookup(...attributes) {
      const r = spawnSync('secret-tool', ['lookup', ...attributes], { env, encoding: 'utf8' });
      return r.status === 0 ? r.stdout : null;
    },
    stop() {
      bus.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
