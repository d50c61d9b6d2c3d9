// A small OpenAI-compatible chat-completions server on loopback that sends no
// CORS headers (like most self-hosted ones): a page can reach it only through
// the program. It streams a Russian answer quoting the last user message.
import http from 'node:http';

// `answer(request)` may give the whole answer text instead; `pieces` cuts it into deltas.
export async function llmServer({ apiKey = 'sk-offline-test', deltaMs = 5, answer, pieces } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      const entry = { method: req.method, url: req.url, headers: req.headers, body, at: Date.now(), aborted: false };
      requests.push(entry);
      // The client went away before the answer was complete.
      res.on('close', () => {
        if (!res.writableFinished) entry.aborted = true;
      });
      if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"error":{"message":"not found"}}');
        return;
      }
      if (req.headers.authorization !== `Bearer ${apiKey}`) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end('{"error":{"message":"Invalid API key"}}');
        return;
      }
      const request = JSON.parse(body);
      const last = [...request.messages].reverse().find((m) => m.role === 'user');
      const text = answer ? answer(request) : `Ответ автономной модели: ${String(last?.content ?? '').slice(0, 200)}`;
      const words = pieces ? pieces(text) : text.split(' ').map((w, i) => (i ? ` ${w}` : w));
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const chunk = (delta, finish = null) => ({
        id: 'offline', object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: request.model,
        choices: [{ index: 0, delta, finish_reason: finish }],
      });
      for (let i = 0; i < words.length; ++i) {
        res.write(`data: ${JSON.stringify(chunk({ content: words[i] }))}\n\n`);
        await new Promise((r) => setTimeout(r, deltaMs));
      }
      res.write(`data: ${JSON.stringify(chunk({}, 'stop'))}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return { port, apiKey, baseUrl: `http://127.0.0.1:${port}/v1`, requests, close: () => new Promise((r) => server.close(r)) };
}
