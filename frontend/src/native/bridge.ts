// The page side of the native bridge: numbered calls with replies, events
// from the native side, and event emission. The wire format is JSON:
//
//   page → native  {"type":"call","id":N,"object":"main.App","method":"GetHotkeys","args":[]}
//                  {"type":"emit","id":N,"name":"OnLoginSuccess","data":[...]}
//   native → page  {"type":"reply","id":N,"ok":true,"result":<json>}
//                  {"type":"reply","id":N,"ok":false,"error":"<text>"}
//                  {"type":"event","name":"TokenExchanged","data":[...]}
//
// How the text travels (WebKit message handler or WebSocket) is a transport's
// business; see transports.ts.

import type { BridgeTransport, TransportSink } from './bridgeTransport';
import { createDefaultTransport } from './transports';
import { isRecord } from '../values';

export type EventHandler = (...data: any[]) => void;

export interface CallMessage {
  type: 'call';
  id: number;
  object: string;
  method: string;
  args: unknown[];
}

export interface EmitMessage {
  type: 'emit';
  id: number;
  name: string;
  data: unknown[];
}

export type OutgoingMessage = CallMessage | EmitMessage;

interface PendingCall {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

interface Registration {
  handler: EventHandler;
}


export class NativeBridge implements TransportSink {
  private nextId = 1;
  private readonly pending = new Map<number, PendingCall>();
  private readonly listeners = new Map<string, Registration[]>();
  private readonly lostListeners = new Set<(reason: string) => void>();
  private transport: BridgeTransport | null = null;

  constructor(private readonly makeTransport: () => BridgeTransport) {}

  /** Calls a method of a bound native object (or of the runtime). */
  call<T>(object: string, method: string, args: unknown[]): Promise<T> {
    const id = this.nextId++;
    const message: CallMessage = { type: 'call', id, object, method, args };
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        this.ensureTransport().send(JSON.stringify(message));
      } catch (err) {
        this.pending.delete(id);
        reject(err instanceof Error ? err : new Error(String(err)));
      }
    });
  }

  /**
   * Raises a named event. The native side delivers it back to the page as an
   * ordinary event, so local listeners are not called here.
   */
  emit(name: string, data: unknown[]): void {
    const message: EmitMessage = { type: 'emit', id: this.nextId++, name, data };
    try {
      this.ensureTransport().send(JSON.stringify(message));
    } catch (err) {
      console.error(`Bridge: could not emit event "${name}":`, err);
    }
  }

  /** Registers a handler; the returned function removes exactly this registration. */
  on(name: string, handler: EventHandler): () => void {
    this.ensureTransport();
    const registration: Registration = { handler };
    const list = this.listeners.get(name) ?? [];
    list.push(registration);
    this.listeners.set(name, list);
    return () => this.removeRegistration(name, registration);
  }

  /** Removes every registration of `handler` for `name`, or all of them without a handler. */
  off(name: string, handler?: EventHandler): void {
    if (!handler) {
      this.listeners.delete(name);
      return;
    }
    const list = this.listeners.get(name);
    if (!list) return;
    const rest = list.filter((r) => r.handler !== handler);
    if (rest.length > 0) this.listeners.set(name, rest);
    else this.listeners.delete(name);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.length ?? 0;
  }

  receive(message: unknown): void {
    if (typeof message === 'string') {
      try {
        message = JSON.parse(message);
      } catch {
        console.warn('Bridge: dropped a message that is not JSON');
        return;
      }
    }
    if (!isRecord(message)) {
      console.warn('Bridge: dropped a message that is not an object');
      return;
    }
    if (message.type === 'reply') {
      this.receiveReply(message);
    } else if (message.type === 'event') {
      this.receiveEvent(message);
    } else {
      console.warn(`Bridge: dropped a message of unknown type ${JSON.stringify(message.type)}`);
    }
  }

  /**
   * Calls `listener` each time the connection drops (the native side then
   * forgets what it was doing for this page). Returns the unsubscriber.
   */
  onConnectionLost(listener: (reason: string) => void): () => void {
    this.lostListeners.add(listener);
    return () => this.lostListeners.delete(listener);
  }

  connectionLost(reason: string): void {
    for (const listener of [...this.lostListeners]) {
      try {
        listener(reason);
      } catch (err) {
        console.error('Bridge: a connection-lost listener failed:', err);
      }
    }
    if (this.pending.size === 0) return;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(new Error(reason));
  }

  /** Stops the transport and forgets every call (left unsettled) and listener. */
  dispose(): void {
    this.transport?.stop?.();
    this.transport = null;
    this.pending.clear();
    this.listeners.clear();
    this.lostListeners.clear();
  }

  private ensureTransport(): BridgeTransport {
    if (!this.transport) {
      this.transport = this.makeTransport();
      this.transport.start(this);
    }
    return this.transport;
  }

  private removeRegistration(name: string, registration: Registration): void {
    const list = this.listeners.get(name);
    if (!list) return;
    const index = list.indexOf(registration);
    if (index < 0) return;
    list.splice(index, 1);
    if (list.length === 0) this.listeners.delete(name);
  }

  private receiveReply(message: Record<string, unknown>): void {
    const id = message.id;
    const call = typeof id === 'number' ? this.pending.get(id) : undefined;
    if (!call) {
      // Emits carry ids as well; a reply to one of them has nobody waiting.
      return;
    }
    this.pending.delete(id as number);
    if (message.ok === true) {
      call.resolve(message.result);
    } else {
      const error = message.error;
      call.reject(new Error(typeof error === 'string' ? error : 'Native call failed without an error text'));
    }
  }

  private receiveEvent(message: Record<string, unknown>): void {
    const name = message.name;
    if (typeof name !== 'string') {
      console.warn('Bridge: dropped an event without a name');
      return;
    }
    const data = Array.isArray(message.data) ? message.data : message.data === undefined ? [] : [message.data];
    // Copy first: a handler may unsubscribe itself or others while we iterate.
    const registrations = [...(this.listeners.get(name) ?? [])];
    for (const { handler } of registrations) {
      try {
        handler(...data);
      } catch (err) {
        console.error(`Bridge: handler of event "${name}" failed:`, err);
      }
    }
  }
}

let bridge = new NativeBridge(createDefaultTransport);

/** The bridge every wrapper in this folder goes through. */
export function nativeBridge(): NativeBridge {
  return bridge;
}

/**
 * Replaces the transport (and with it every pending call and listener).
 * Passing nothing goes back to the transport chosen from the environment.
 */
export function setTransportForTests(transport?: BridgeTransport): void {
  bridge.dispose();
  bridge = new NativeBridge(transport ? () => transport : createDefaultTransport);
}

declare global {
  interface Window {
    __kelvoranBridge?: { receive(message: unknown): void };
  }
}

// The native side of the desktop window delivers replies and events here.
if (typeof window !== 'undefined') {
  window.__kelvoranBridge = { receive: (message: unknown) => bridge.receive(message) };
}
