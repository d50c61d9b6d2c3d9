import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative } from '../test/fakeNative';
import { FakeWebSocket, installFakeWebSocket } from '../test/fakeWebSocket';
import { LocalServerService } from './LocalServerService';
import { WsMCPTransport, type JSONRPCMessage, type McpRelay } from './WsMCPTransport';

const toolsList: JSONRPCMessage = { jsonrpc: '2.0', id: 1, method: 'tools/list' };
const settle = () => vi.advanceTimersByTimeAsync(0);
const socket = () => FakeWebSocket.sockets[FakeWebSocket.sockets.length - 1];

function stubRelay() {
  return {
    mcpStartSession: vi.fn(async (_options?: Record<string, unknown>): Promise<{ sessionId: string }> => ({ sessionId: 'm1' })),
    mcpSend: vi.fn(async (_sessionId: string, _message: string): Promise<void> => {}),
    mcpStopSession: vi.fn(async (_sessionId: string): Promise<{ sessionId: string }> => ({ sessionId: 'm1' })),
    mcpSubscribeSession: vi.fn(),
    mcpUnsubscribeAllForSession: vi.fn(),
  } satisfies McpRelay;
}

beforeEach(() => {
  vi.useFakeTimers();
  installFakeWebSocket();
  installFakeNative().handle('main.App.LocalServicePort', () => 12901);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('WsMCPTransport', () => {
  it('send before start fails with "Transport not started: no sessionId" and reports it to onerror as well', async () => {
    const relay = stubRelay();
    const transport = new WsMCPTransport(relay);
    const onerror = vi.fn();
    transport.onerror = onerror;
    await expect(transport.send(toolsList)).rejects.toThrow('Transport not started: no sessionId');
    expect(onerror).toHaveBeenCalledTimes(1);
    expect(onerror.mock.calls[0][0]).toBeInstanceOf(Error);
    expect(onerror.mock.calls[0][0].message).toBe('Transport not started: no sessionId');
    expect(relay.mcpSend).not.toHaveBeenCalled();
  });

  it('over the local service: start subscribes, messages travel both ways, close unsubscribes, stops the session and calls onclose', async () => {
    const service = new LocalServerService();
    await settle();
    socket().open();
    const servers = { mcpServers: { files: { command: 'files-server', args: ['--root', '/tmp'] } } };
    const transport = new WsMCPTransport(service, servers);
    const onmessage = vi.fn();
    const onclose = vi.fn();
    transport.onmessage = onmessage;
    transport.onclose = onclose;

    const started = transport.start();
    await settle();
    expect(socket().requests()[0]).toEqual({ action: 'mcp.start_session', actionKey: '1', data: { options: servers } });
    socket().reply('1', { sessionId: 'm1' });
    await started;
    expect(transport.sessionId).toBe('m1');

    const incoming = { jsonrpc: '2.0', id: 0, result: { tools: [] } };
    socket().receive({ action: 'mcp.send_callback', actionKey: '', code: 0, data: { sessionId: 'm1', result: incoming } });
    expect(onmessage).toHaveBeenCalledWith(incoming);
    expect(console.log).toHaveBeenCalledWith('WsMCPTransport: incoming message');

    const sent = transport.send(toolsList);
    await settle();
    expect(socket().requests()[1]).toEqual({
      action: 'mcp.send',
      actionKey: '2',
      data: { sessionId: 'm1', message: JSON.stringify(toolsList) },
    });
    socket().reply('2');
    await expect(sent).resolves.toBeUndefined();

    const closed = transport.close();
    await settle();
    expect(socket().requests()[2]).toEqual({ action: 'mcp.stop_session', actionKey: '3', data: { sessionId: 'm1' } });
    socket().receive({ action: 'mcp.send_callback', actionKey: '', code: 0, data: { sessionId: 'm1', result: incoming } });
    expect(onmessage).toHaveBeenCalledTimes(1);
    socket().reply('3', { sessionId: 'm1' });
    await closed;
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(transport.sessionId).toBeUndefined();
    await expect(transport.send(toolsList)).rejects.toThrow('Transport not started: no sessionId');
  });

  it.each([
    [
      'start answered without sessionId',
      (relay: ReturnType<typeof stubRelay>) => relay.mcpStartSession.mockResolvedValue({} as { sessionId: string }),
      (t: WsMCPTransport) => t.start(),
      'mcpStartSession returned no sessionId',
    ],
    [
      'start refused by the service',
      (relay: ReturnType<typeof stubRelay>) =>
        relay.mcpStartSession.mockRejectedValue({ message: 'mcp_start_error', description: 'сервер не запустился' }),
      (t: WsMCPTransport) => t.start(),
      'mcp_start_error',
    ],
    [
      'send not answered in time',
      (relay: ReturnType<typeof stubRelay>) => relay.mcpSend.mockRejectedValue({ message: 'request timeout', description: 'request timeout' }),
      async (t: WsMCPTransport) => {
        await t.start();
        await t.send(toolsList);
      },
      'request timeout',
    ],
    [
      'stop failing with a bare text',
      (relay: ReturnType<typeof stubRelay>) => relay.mcpStopSession.mockRejectedValue('stop failed'),
      async (t: WsMCPTransport) => {
        await t.start();
        await t.close();
      },
      'stop failed',
    ],
  ])('%s: onerror gets an Error first, then the caller, even when onerror itself throws', async (_name, arrange, act, message) => {
    const relay = stubRelay();
    arrange(relay);
    const transport = new WsMCPTransport(relay);
    const order: string[] = [];
    transport.onerror = (error) => {
      order.push(`onerror: ${error instanceof Error ? error.message : 'not an Error'}`);
      throw new Error('onerror broke');
    };
    await act(transport).catch((error: unknown) => {
      order.push(`caller: ${error instanceof Error ? error.message : 'not an Error'}`);
    });
    expect(order).toEqual([`onerror: ${message}`, `caller: ${message}`]);
  });

  it('close drops the subscription even when that fails, stops the session and calls onclose; an error of onclose is ignored', async () => {
    const relay = stubRelay();
    relay.mcpUnsubscribeAllForSession.mockImplementation(() => {
      throw new Error('unsubscribe broke');
    });
    const transport = new WsMCPTransport(relay);
    const onerror = vi.fn();
    transport.onerror = onerror;
    transport.onclose = vi.fn(() => {
      throw new Error('onclose broke');
    });
    await transport.start();
    expect(relay.mcpSubscribeSession).toHaveBeenCalledWith('m1', expect.any(Function));
    await expect(transport.close()).resolves.toBeUndefined();
    expect(relay.mcpStopSession).toHaveBeenCalledWith('m1');
    expect(transport.onclose).toHaveBeenCalledTimes(1);
    expect(onerror).not.toHaveBeenCalled();
  });

  it('an exception thrown by onmessage goes to onerror only', async () => {
    const relay = stubRelay();
    const transport = new WsMCPTransport(relay);
    const failure = new Error('client broke');
    transport.onmessage = () => {
      throw failure;
    };
    const onerror = vi.fn();
    transport.onerror = onerror;
    await transport.start();
    const deliver = relay.mcpSubscribeSession.mock.calls[0][1] as (message: unknown) => void;
    expect(() => deliver({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' })).not.toThrow();
    expect(onerror).toHaveBeenCalledWith(failure);
  });
});
