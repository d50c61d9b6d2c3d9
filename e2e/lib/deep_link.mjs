// Helpers for the sign-in code exchange: a token server on loopback and a
// bridge connection in the page that keeps the events it is sent.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { tempDir } from './harness.mjs';

// A token server on loopback: answers every POST with `answer` and keeps what it was sent.
export async function tokenServer(answer) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, host: req.headers.host, authorization: req.headers.authorization, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, requests, close: () => new Promise((r) => server.close(r)) };
}

// Opens a bridge connection of its own in the page that keeps every event it is sent.
export async function listenInPage(page, key) {
  await page.evaluate(async (key) => {
    window.e2eEvents = [];
    const ws = new WebSocket(`ws://${location.host}/bridge?key=${encodeURIComponent(key)}`);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('bridge')); });
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'event') window.e2eEvents.push(m);
      if (m.type === 'reply') window.e2eReplies.push(m);
    };
    window.e2eReplies = [];
    window.e2eCall = (object, method, args) => new Promise((resolve) => {
      const id = `e2e-${Math.random()}`;
      const wait = setInterval(() => {
        const r = window.e2eReplies.find((m) => m.id === id);
        if (r) { clearInterval(wait); resolve(r); }
      }, 5);
      ws.send(JSON.stringify({ type: 'call', id, object, method, args }));
    });
  }, key);
}

// A fresh home whose settings point the program at `server` (a sign-in server or
// the self-hosted service, base domain localhost:<port>, plain HTTP).
export function homeFor(server) {
  const home = tempDir();
  fs.mkdirSync(path.join(home, '.kelvoran'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.kelvoran', 'settings.json'),
    JSON.stringify({ baseDomain: `localhost:${server.port}`, scheme: 'http' }), { mode: 0o600 });
  return home;
}
