import type { JSONRPCMessage, Transport } from '../services/WsMCPTransport';

// A small MCP client of the 2024-11-05 protocol over one transport: the
// handshake, the first page of tools, tool calls. Requests count their ids up
// from 0; anything the server sends on its own (requests, notifications) is
// dropped unanswered, and so are answers to no outstanding request.

export const PROTOCOL_VERSION = '2024-11-05';
export const ACCEPTED_PROTOCOL_VERSIONS = ['2024-11-05', '2024-10-07'];
export const CLIENT_INFO = { name: 'kelvoran', version: '1.0.0' };

export interface McpTool {
  name: string;
  description?: string;
  inputSchema: { type?: string; properties?: Record<string, unknown>; [key: string]: unknown };
}

export interface McpToolResult {
  content?: unknown[];
  isError?: boolean;
  [key: string]: unknown;
}

interface Pending {
  resolve(result: unknown): void;
  reject(error: Error): void;
}

export class McpClient {
  private nextId = 0;
  private readonly pending = new Map<number, Pending>();
  private serverCapabilities: Record<string, unknown> = {};
  private closed = false;

  constructor(private readonly transport: Transport) {}

  /** Starts the transport and runs the handshake; fails on a protocol version we do not speak. */
  async connect(): Promise<void> {
    this.transport.onmessage = (message) => this.receive(message);
    this.transport.onclose = () => this.failAll(new Error('MCP connection closed'));
    this.transport.onerror = (error) => console.error('MCP transport error:', error);
    await this.transport.start();
    const result = (await this.request('initialize', {
      protocolVersion: PROTOCOL_VERSION,
      capabilities: {},
      clientInfo: CLIENT_INFO,
    })) as { protocolVersion?: unknown; capabilities?: Record<string, unknown> };
    if (typeof result?.protocolVersion !== 'string' || !ACCEPTED_PROTOCOL_VERSIONS.includes(result.protocolVersion)) {
      throw new Error(`Server's protocol version is not supported: ${String(result?.protocolVersion)}`);
    }
    this.serverCapabilities = result.capabilities ?? {};
    await this.transport.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  }

  /** The first page of the server's tools. */
  async listTools(): Promise<McpTool[]> {
    if (!this.serverCapabilities.tools) throw new Error('Server does not support tools');
    const result = (await this.request('tools/list')) as { tools?: McpTool[] };
    return Array.isArray(result?.tools) ? result.tools : [];
  }

  async callTool(name: string, args: unknown): Promise<McpToolResult> {
    return (await this.request('tools/call', { name, arguments: args ?? {} })) as McpToolResult;
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    try {
      await this.transport.close();
    } finally {
      this.failAll(new Error('MCP client closed'));
    }
  }

  private request(method: string, params?: Record<string, unknown>): Promise<unknown> {
    if (this.closed) return Promise.reject(new Error('MCP client closed'));
    const id = this.nextId++;
    const message: JSONRPCMessage = params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params };
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.transport.send(message).catch((err: unknown) => {
        this.pending.delete(id);
        reject(err instanceof Error ? err : new Error(String(err)));
      });
    });
  }

  private receive(message: JSONRPCMessage): void {
    if (typeof message !== 'object' || message === null || 'method' in message) return;
    const id = message.id;
    if (typeof id !== 'number') return;
    const pending = this.pending.get(id);
    if (!pending) return;
    this.pending.delete(id);
    const error = message.error as { code?: number; message?: string } | undefined;
    if (error) pending.reject(new Error(`MCP error ${error.code ?? ''}: ${error.message ?? 'unknown error'}`.trim()));
    else pending.resolve(message.result);
  }

  private failAll(error: Error): void {
    for (const pending of this.pending.values()) pending.reject(error);
    this.pending.clear();
  }
}
