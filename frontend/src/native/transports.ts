// Two ways the page reaches the native layer:
//  - inside the desktop window, window.__kelvoranNative.post, which the window
//    puts into the page (native answers by calling window.__kelvoranBridge.receive);
//  - in an ordinary browser, a WebSocket to /bridge on the page's own host,
//    authorised by a secret the native side puts into the first page address.

import type { BridgeTransport, TransportSink } from './bridgeTransport';

export const BRIDGE_KEY_STORAGE = 'kelvoranBridgeKey';
export const CONNECTION_CLOSED_ERROR = 'Native bridge connection closed';

interface NativeWindowSender {
  post(message: string): void;
}

declare global {
  interface Window {
    __kelvoranNative?: NativeWindowSender;
  }
}

/** True inside the program's own window (not a browser tab in browser mode). */
export function inProgramWindow(): boolean {
  return nativeWindowSender() !== undefined;
}

function nativeWindowSender(): NativeWindowSender | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.__kelvoranNative;
}

export class WebKitTransport implements BridgeTransport {
  start(_sink: TransportSink): void {
    // Messages arrive through window.__kelvoranBridge.receive, set up by bridge.ts.
  }

  send(text: string): void {
    const sender = nativeWindowSender();
    if (!sender) throw new Error('The window\'s native sender is not available');
    sender.post(text);
  }
}

/**
 * Moves the bridge secret from the address (`?key=…`) into session storage and
 * removes it from the visible address. Returns the secret known for this tab,
 * or null. Safe to call more than once.
 */
export function takeBridgeKeyFromAddress(): string | null {
  let stored: string | null = null;
  try {
    const url = new URL(window.location.href);
    const key = url.searchParams.get('key');
    if (key !== null) {
      sessionStorage.setItem(BRIDGE_KEY_STORAGE, key);
      url.searchParams.delete('key');
      window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    }
    stored = sessionStorage.getItem(BRIDGE_KEY_STORAGE);
  } catch (err) {
    console.error('Bridge: could not read the bridge key:', err);
  }
  return stored;
}

export function bridgeSocketUrl(key: string | null): string {
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
  const query = key === null ? '' : `?key=${encodeURIComponent(key)}`;
  return `${scheme}://${window.location.host}/bridge${query}`;
}

export interface WebSocketTransportOptions {
  url: string;
  /** WebSocket constructor; the global one by default. */
  createSocket?: (url: string) => WebSocket;
  /** First reconnect delay in ms; doubles after each failed attempt. */
  reconnectDelayMs?: number;
  maxReconnectDelayMs?: number;
}

const SOCKET_OPEN = 1;

export class WebSocketTransport implements BridgeTransport {
  private socket: WebSocket | null = null;
  private sink: TransportSink | null = null;
  private queue: string[] = [];
  private stopped = false;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private delay: number;
  private readonly firstDelay: number;
  private readonly maxDelay: number;
  private readonly createSocket: (url: string) => WebSocket;

  constructor(private readonly options: WebSocketTransportOptions) {
    this.firstDelay = options.reconnectDelayMs ?? 500;
    this.maxDelay = options.maxReconnectDelayMs ?? 5000;
    this.delay = this.firstDelay;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url));
  }

  start(sink: TransportSink): void {
    this.sink = sink;
    this.connect();
  }

  send(text: string): void {
    if (this.socket && this.socket.readyState === SOCKET_OPEN) {
      this.socket.send(text);
    } else {
      this.queue.push(text);
    }
  }

  stop(): void {
    this.stopped = true;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.queue = [];
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  private connect(): void {
    if (this.stopped) return;
    let socket: WebSocket;
    try {
      socket = this.createSocket(this.options.url);
    } catch (err) {
      console.error('Bridge: could not open the bridge socket:', err);
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.delay = this.firstDelay;
      const queued = this.queue;
      this.queue = [];
      for (const text of queued) socket.send(text);
    };
    socket.onmessage = (event: MessageEvent) => {
      if (this.socket !== socket) return;
      if (typeof event.data !== 'string') {
        console.warn('Bridge: dropped a binary frame');
        return;
      }
      let message: unknown;
      try {
        message = JSON.parse(event.data);
      } catch {
        console.warn('Bridge: dropped a frame that is not JSON');
        return;
      }
      this.sink?.receive(message);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.queue.length > 0) {
        // Their calls are rejected below; sending them later would act for nobody.
        console.warn(`Bridge: dropped ${this.queue.length} unsent message(s)`);
        this.queue = [];
      }
      this.sink?.connectionLost(CONNECTION_CLOSED_ERROR);
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.stopped || this.reconnectTimer !== null) return;
    const delay = this.delay;
    this.delay = Math.min(this.delay * 2, this.maxDelay);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, delay);
  }
}

/** Picks the transport for the environment the page runs in. */
export function createDefaultTransport(): BridgeTransport {
  if (nativeWindowSender()) return new WebKitTransport();
  const key = takeBridgeKeyFromAddress();
  if (key === null) console.warn('Bridge: no bridge key for this tab; the native side will refuse the connection');
  return new WebSocketTransport({ url: bridgeSocketUrl(key) });
}

// In browser mode the key must leave the address before the router navigates
// (history navigation drops the query), so take it as soon as this loads.
if (typeof window !== 'undefined' && !nativeWindowSender()) {
  takeBridgeKeyFromAddress();
}
