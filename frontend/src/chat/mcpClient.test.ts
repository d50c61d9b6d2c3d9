import { describe, expect, it } from 'vitest';
import type { JSONRPCMessage, Transport } from '../services/WsMCPTransport';
import { McpClient } from './mcpClient';

// A server behind a fake transport: answers each request through `reply`.
function server(reply: (m: any) => unknown, extra: (t: FakeTransport) => void = () => {}) {
  const t: FakeTransport = {
    sent: [],
    async start() {},
    async close() {
      t.onclose?.();
    },
    async send(message: JSONRPCMessage) {
      t.sent.push(message);
      if (!('id' in message)) return;
      extra(t);
      const result = reply(message);
      queueMicrotask(() => t.onmessage?.({ jsonrpc: '2.0', id: message.id, result } as JSONRPCMessage));
    },
  };
  return t;
}
type FakeTransport = Transport & { sent: JSONRPCMessage[] };

const init = (version: string, capabilities: object = { tools: {} }) => ({ protocolVersion: version, capabilities, serverInfo: { name: 's', version: '1' } });

describe('McpClient', () => {
  it('speaks 2024-11-05 with ids from 0, then lists the first page of tools and calls one', async () => {
    const t = server((m) =>
      m.method === 'initialize' ? init('2024-11-05')
        : m.method === 'tools/list' ? { tools: [{ name: 'echo', inputSchema: { type: 'object' } }], nextCursor: 'page2' }
          : { content: [{ type: 'text', text: 'Echo: hi' }] },
    );
    const client = new McpClient(t);
    await client.connect();
    expect(await client.listTools()).toEqual([{ name: 'echo', inputSchema: { type: 'object' } }]);
    expect(await client.callTool('echo', { message: 'hi' })).toEqual({ content: [{ type: 'text', text: 'Echo: hi' }] });
    expect(t.sent).toEqual([
      { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'kelvoran', version: '1.0.0' } } },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 1, method: 'tools/list' },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'echo', arguments: { message: 'hi' } } },
    ]);
  });

  it.each([['2024-10-07', true], ['2025-06-18', false], ['2024-11-05', true]])('server version %s accepted: %s', async (version, ok) => {
    const client = new McpClient(server(() => init(version)));
    if (ok) await expect(client.connect()).resolves.toBeUndefined();
    else await expect(client.connect()).rejects.toThrow('protocol version is not supported');
  });

  it('drops what the server sends on its own and answers to no request; a server without tools lists none', async () => {
    const t = server(
      () => init('2024-11-05', {}),
      (tr) => {
        tr.onmessage?.({ jsonrpc: '2.0', id: 0, method: 'ping' } as JSONRPCMessage);
        tr.onmessage?.({ jsonrpc: '2.0', method: 'notifications/message', params: {} } as JSONRPCMessage);
        tr.onmessage?.({ jsonrpc: '2.0', id: 99, result: {} } as JSONRPCMessage);
      },
    );
    const client = new McpClient(t);
    await client.connect();
    expect(t.sent.every((m) => !('result' in m) && !('error' in m))).toBe(true);
    await expect(client.listTools()).rejects.toThrow('does not support tools');
  });

  it('a request outstanding when the connection closes fails', async () => {
    const t: FakeTransport = { sent: [], async start() {}, async close() { t.onclose?.(); }, async send(m) { t.sent.push(m); } };
    const client = new McpClient(t);
    const connecting = client.connect();
    await Promise.resolve();
    await client.close();
    await expect(connecting).rejects.toThrow();
  });
});
