// A WebSocket stand-in that the test drives: it opens, fails, closes and
// delivers messages only when told to. Install it with installFakeWebSocket()
// (undo with vi.unstubAllGlobals()).

import { vi } from 'vitest';

type Handler = ((event: any) => void) | null;

export class FakeWebSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  /** Every socket created since the last install, oldest first. */
  static sockets: FakeWebSocket[] = [];

  readyState = FakeWebSocket.CONNECTING;
  /** Texts the page sent. */
  readonly sent: string[] = [];
  /** When set, send() throws this instead of sending. */
  sendFailure: Error | null = null;
  onopen: Handler = null;
  onerror: Handler = null;
  onclose: Handler = null;
  onmessage: Handler = null;

  constructor(readonly url: string) {
    FakeWebSocket.sockets.push(this);
  }

  send(text: string): void {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error('InvalidStateError: the socket is not open');
    if (this.sendFailure) throw this.sendFailure;
    this.sent.push(text);
  }

  /** The page closes the socket; a browser reports it later, the replaced socket's handlers are gone by then. */
  close(): void {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    queueMicrotask(() => this.onclose?.({ code: 1000, reason: '', wasClean: true }));
  }

  // ---- driven by the test ----

  open(): void {
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.({});
  }

  /** The connection could not be made or broke: an error, then a close. */
  fail(): void {
    this.readyState = FakeWebSocket.CLOSED;
    this.onerror?.({ type: 'error' });
    this.onclose?.({ code: 1006, reason: '', wasClean: false });
  }

  /** The service closed the connection. */
  serverClose(code = 1000, reason = ''): void {
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.({ code, reason, wasClean: true });
  }

  /** Delivers a message: objects as JSON text, strings as they are. */
  receive(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  /** Answers a request with code 0. */
  reply(actionKey: string, data?: unknown, action = ''): void {
    this.receive({ action, actionKey, code: 0, ...(data === undefined ? {} : { data }) });
  }

  /** The requests sent, parsed. */
  requests(): Array<{ action: string; actionKey: string; data?: Record<string, any> }> {
    return this.sent.map((text) => JSON.parse(text));
  }
}

export function installFakeWebSocket(): typeof FakeWebSocket {
  FakeWebSocket.sockets = [];
  vi.stubGlobal('WebSocket', FakeWebSocket);
  return FakeWebSocket;
}
