import type { LocalServerService } from './LocalServerService';

/** One JSON-RPC 2.0 message of the Model Context Protocol. */
export type JSONRPCMessage = { jsonrpc: '2.0'; [key: string]: unknown };

/** The transport an MCP client drives (the same shape as the MCP SDK's `Transport`). */
export interface Transport {
  start(): Promise<void>;
  send(message: JSONRPCMessage): Promise<void>;
  close(): Promise<void>;
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;
  sessionId?: string;
}

/** The part of the local service client the transport uses. */
export type McpRelay = Pick<
  LocalServerService,
  'mcpStartSession' | 'mcpSend' | 'mcpStopSession' | 'mcpSubscribeSession' | 'mcpUnsubscribeAllForSession'
>;

function toError(failure: unknown): Error {
  if (failure instanceof Error) return failure;
  if (typeof failure === 'object' && failure !== null && typeof (failure as { message?: unknown }).message === 'string') {
    return new Error((failure as { message: string }).message, { cause: failure });
  }
  if (typeof failure === 'string') return new Error(failure);
  let text: string | undefined;
  try {
    text = JSON.stringify(failure);
  } catch {
    // fall through to String()
  }
  return new Error(text ?? String(failure), { cause: failure });
}

/**
 * An MCP transport over the local service's MCP relay: the native side runs
 * the MCP servers of a session, messages travel as "mcp.send" requests and
 * come back as the session's callback messages.
 */
export class WsMCPTransport implements Transport {
  sessionId?: string;
  subscribed = false;
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;

  constructor(
    private readonly client: McpRelay,
    /** Sent as the `options` of the session, e.g. `{ mcpServers }`. */
    private readonly options: Record<string, unknown> = {},
  ) {}

  async start(): Promise<void> {
    try {
      const reply = await this.client.mcpStartSession(this.options);
      const sessionId = reply?.sessionId;
      if (!sessionId) throw new Error('mcpStartSession returned no sessionId');
      this.sessionId = sessionId;
      this.client.mcpSubscribeSession(sessionId, this.handleIncoming);
      this.subscribed = true;
    } catch (err) {
      throw this.report(err);
    }
  }

  async send(message: JSONRPCMessage): Promise<void> {
    try {
      if (!this.sessionId) throw new Error('Transport not started: no sessionId');
      await this.client.mcpSend(this.sessionId, JSON.stringify(message));
    } catch (err) {
      throw this.report(err);
    }
  }

  async close(): Promise<void> {
    try {
      const sessionId = this.sessionId;
      if (sessionId) {
        if (this.subscribed) {
          try {
            this.client.mcpUnsubscribeAllForSession(sessionId);
          } catch {
            // The session is stopped below either way.
          }
          this.subscribed = false;
        }
        await this.client.mcpStopSession(sessionId);
      }
    } catch (err) {
      throw this.report(err);
    } finally {
      this.sessionId = undefined;
      try {
        this.onclose?.();
      } catch {
        // A failing close handler must not turn a close into a failure.
      }
    }
  }

  private readonly handleIncoming = (message: unknown): void => {
    console.log('WsMCPTransport: incoming message');
    try {
      this.onmessage?.(message as JSONRPCMessage);
    } catch (err) {
      this.report(err);
    }
  };

  /** Hands the failure to onerror and returns it as an Error for the caller. */
  private report(failure: unknown): Error {
    const error = toError(failure);
    try {
      this.onerror?.(error);
    } catch {
      // The handler's own failure is not ours to report.
    }
    return error;
  }
}
