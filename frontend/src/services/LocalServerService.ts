import { injectable } from 'inversify';
import { App } from '../native';
import type {
  ConnectionState,
  DevicesReply,
  DeviceType,
  LocalServiceError,
  McpCallback,
  RecognitionCallback,
  RecognitionOptions,
  RecognitionResult,
  ServiceInfo,
  SessionReply,
} from '../local/protocol';
import { isRecord } from '../values';

// The page's client of the native layer's local WebSocket service: audio
// devices, recognition sessions and the MCP relay. Each request is one JSON
// message with a key; the reply carrying the same key settles its promise.
// Callback messages of sessions carry an empty key and go to the callbacks
// registered for their session.

/** The port the native side tries first, used when it cannot tell us its own. */
export const DEFAULT_SERVICE_PORT = 12900;

export const REQUEST_TIMEOUT_ERROR: LocalServiceError = {
  message: 'request timeout',
  description: 'request timeout',
};
export const CONNECTION_ERROR: LocalServiceError = {
  message: 'connection_error',
  description: 'Failed to establish WebSocket connection. Please check audio server.',
};
export const SEND_ERROR: LocalServiceError = {
  message: 'send_error',
  description: 'Failed to send queued request',
};

interface WsRequest {
  action: string;
  actionKey: string;
  data?: Record<string, unknown>;
}

interface PendingRequest {
  resolve(data: unknown): void;
  reject(reason: unknown): void;
}

interface QueuedRequest extends PendingRequest {
  request: WsRequest;
  timer: ReturnType<typeof setTimeout>;
}

// WebSocket ready states (not taken from the global, which tests replace).
const CONNECTING = 0;
const OPEN = 1;
const CLOSING = 2;
const CLOSED = 3;

const DEFAULT_TIMEOUT = 1000;
const DEVICE_TIMEOUT = 5000;
const RECOGNITION_START_TIMEOUT = 20000;
const MCP_START_TIMEOUT = 300000;
const MCP_SEND_TIMEOUT = 10000;
const MCP_STOP_TIMEOUT = 5000;


function isPort(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 65535;
}

// Options that may carry secrets: the cloud recognition token, and the
// environment values of tool servers (API keys).
const SECRET_OPTIONS = new Set(['recognition.start_session', 'mcp.start_session']);

/** The request as it may appear in the console: without options that may carry secrets. */
function loggable(request: WsRequest): WsRequest {
  if (!SECRET_OPTIONS.has(request.action) || !request.data) return request;
  const data = { ...request.data };
  delete data.options;
  return { ...request, data };
}

@injectable()
export class LocalServerService {
  /** Updated once the native layer has told us its port. */
  wsUrl = `ws://localhost:${DEFAULT_SERVICE_PORT}/service`;
  ws: WebSocket | null = null;
  readonly pendingRequests = new Map<string, PendingRequest>();
  currentActionKey = 1;
  readonly sessionCallbacks = new Map<string, Set<RecognitionCallback>>();
  readonly mcpCallbacks = new Map<string, Set<McpCallback>>();
  requestQueue: QueuedRequest[] = [];
  connectionPromise: Promise<void> | null = null;
  reconnectAttempts = 0;
  readonly maxReconnectAttempts = 3;
  readonly reconnectDelay = 1000;
  /** The one question to the native layer about the port; settles after `wsUrl` is final. */
  private portLookup: Promise<void> | null = null;

  constructor() {
    this.connect();
  }

  connect(): void {
    this.ensureConnection().catch((err) => console.error('LocalServerService: initial connection failed:', err));
  }

  isConnected(): boolean {
    return this.ws?.readyState === OPEN;
  }

  getConnectionState(): ConnectionState {
    if (!this.ws) return 'NOT_INITIALIZED';
    switch (this.ws.readyState) {
      case CONNECTING:
        return 'CONNECTING';
      case OPEN:
        return 'OPEN';
      case CLOSING:
        return 'CLOSING';
      case CLOSED:
        return 'CLOSED';
      default:
        return 'UNKNOWN';
    }
  }

  getInfo(): Promise<ServiceInfo> {
    return this.sendRequest('get_info');
  }

  /** All devices, or the devices of one type. */
  audioGetDevices(type?: DeviceType): Promise<DevicesReply> {
    return this.sendRequest('audio.get_devices', type === undefined ? undefined : { type }, DEVICE_TIMEOUT);
  }

  audioGetDefaultDevice(type: DeviceType): Promise<DevicesReply> {
    return this.sendRequest('audio.get_default_device', { type }, DEVICE_TIMEOUT);
  }

  recognitionStartSession(deviceId: string, useLocal: boolean, options: RecognitionOptions): Promise<SessionReply> {
    return this.sendRequest(
      'recognition.start_session',
      { device: deviceId, recognizer: useLocal ? 'local' : 'yandex', options: { ...options } },
      RECOGNITION_START_TIMEOUT,
    );
  }

  recognitionStopSession(sessionId: string): Promise<SessionReply> {
    return this.sendRequest('recognition.stop_session', { sessionId });
  }

  /** Adds the callback to the session's set (a callback added twice is held once). */
  recognitionSubscribeSession(sessionId: string, callback: RecognitionCallback): void {
    let callbacks = this.sessionCallbacks.get(sessionId);
    if (!callbacks) {
      callbacks = new Set();
      this.sessionCallbacks.set(sessionId, callbacks);
    }
    callbacks.add(callback);
  }

  recognitionUnsubscribeAllForSession(sessionId: string): void {
    this.sessionCallbacks.delete(sessionId);
  }

  mcpStartSession(options: Record<string, unknown> = {}): Promise<SessionReply> {
    return this.sendRequest('mcp.start_session', { options }, MCP_START_TIMEOUT);
  }

  /** Relays one MCP message, given as JSON text. */
  async mcpSend(sessionId: string, message: string): Promise<void> {
    await this.sendRequest('mcp.send', { sessionId, message }, MCP_SEND_TIMEOUT);
  }

  mcpStopSession(sessionId: string): Promise<SessionReply> {
    return this.sendRequest('mcp.stop_session', { sessionId }, MCP_STOP_TIMEOUT);
  }

  mcpSubscribeSession(sessionId: string, callback: McpCallback): void {
    let callbacks = this.mcpCallbacks.get(sessionId);
    if (!callbacks) {
      callbacks = new Set();
      this.mcpCallbacks.set(sessionId, callbacks);
    }
    callbacks.add(callback);
  }

  mcpUnsubscribeAllForSession(sessionId: string): void {
    this.mcpCallbacks.delete(sessionId);
  }

  /**
   * Sends one request and settles with the reply's data. The time-out runs
   * from this call, so the port lookup and the connection count against it.
   */
  private sendRequest<T>(action: string, data?: Record<string, unknown>, timeout = DEFAULT_TIMEOUT): Promise<T> {
    const actionKey = String(this.currentActionKey++);
    const request: WsRequest = data === undefined ? { action, actionKey } : { action, actionKey, data };
    return new Promise<T>((resolve, reject) => {
      const pending: PendingRequest = { resolve: resolve as (data: unknown) => void, reject };
      this.pendingRequests.set(actionKey, pending);
      const timer = setTimeout(() => {
        if (!this.pendingRequests.delete(actionKey)) return;
        this.requestQueue = this.requestQueue.filter((entry) => entry.request.actionKey !== actionKey);
        console.warn(`LocalServerService: request ${actionKey} (${action}) timed out after ${timeout} ms`);
        reject(REQUEST_TIMEOUT_ERROR);
      }, timeout);
      const entry: QueuedRequest = { ...pending, request, timer };

      this.ensureConnection().then(
        () => {
          // Timed out while we were connecting: nobody waits for it any more.
          if (!this.pendingRequests.has(actionKey)) return;
          if (this.isConnected()) this.transmit(entry);
          else this.requestQueue.push(entry);
        },
        (err) => {
          clearTimeout(timer);
          this.pendingRequests.delete(actionKey);
          console.error(`LocalServerService: request ${actionKey} (${action}) has no connection:`, err);
          reject(CONNECTION_ERROR);
        },
      );
    });
  }

  private transmit(entry: QueuedRequest): void {
    const { request } = entry;
    try {
      console.log('LocalServerService: sending request', loggable(request));
      this.ws!.send(JSON.stringify(request));
    } catch (err) {
      clearTimeout(entry.timer);
      this.pendingRequests.delete(request.actionKey);
      console.error(`LocalServerService: could not send request ${request.actionKey} (${request.action}):`, err);
      entry.reject(SEND_ERROR);
    }
  }

  private sendQueue(): void {
    while (this.requestQueue.length > 0 && this.isConnected()) {
      this.transmit(this.requestQueue.shift()!);
    }
  }

  /** The same attempt for every caller while one runs; the first one asks for the port. */
  private ensureConnection(): Promise<void> {
    if (this.isConnected()) return Promise.resolve();
    if (this.connectionPromise) return this.connectionPromise;
    const attempt = this.resolvePort().then(() => this.openSocket());
    this.connectionPromise = attempt;
    return attempt;
  }

  private resolvePort(): Promise<void> {
    if (!this.portLookup) {
      this.portLookup = Promise.resolve()
        .then(() => App.LocalServicePort())
        .then(
          (port) => {
            if (isPort(port)) {
              this.wsUrl = `ws://localhost:${port}/service`;
            } else {
              console.warn(`LocalServerService: the native layer reported port ${JSON.stringify(port)}; using ${DEFAULT_SERVICE_PORT}`);
            }
          },
          (err) => {
            console.warn(`LocalServerService: could not ask for the service port; using ${DEFAULT_SERVICE_PORT}:`, err);
          },
        );
    }
    return this.portLookup;
  }

  private openSocket(): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const previous = this.ws;
      if (previous && previous.readyState !== CLOSED) {
        // It is being replaced: its late events must not touch the new attempt.
        previous.onopen = previous.onerror = previous.onclose = previous.onmessage = null;
        try {
          previous.close();
        } catch (err) {
          console.warn('LocalServerService: could not close the previous socket:', err);
        }
      }
      let socket: WebSocket;
      try {
        socket = new WebSocket(this.wsUrl);
      } catch (err) {
        this.connectionPromise = null;
        reject(err);
        return;
      }
      this.ws = socket;

      socket.onopen = () => {
        if (this.ws !== socket) return;
        console.log('LocalServerService: Successfully connected to', this.wsUrl);
        this.reconnectAttempts = 0;
        this.connectionPromise = null;
        this.sendQueue();
        resolve();
      };
      socket.onerror = (event) => {
        if (this.ws !== socket) return;
        console.error('LocalServerService: WebSocket error:', event);
        this.connectionPromise = null;
        reject(new Error('WebSocket connection failed'));
      };
      socket.onclose = (event) => {
        if (this.ws !== socket) return;
        console.log('LocalServerService: WebSocket closed. Code:', event.code, 'Reason:', event.reason);
        this.connectionPromise = null;
        // A close before open without an error event still ends the attempt.
        reject(new Error('WebSocket connection failed'));
        this.scheduleReconnect();
      };
      socket.onmessage = (event) => {
        if (this.ws !== socket) return;
        this.handleMessage(event.data);
      };
    });
  }

  private scheduleReconnect(): void {
    if (this.reconnectAttempts >= this.maxReconnectAttempts) return;
    this.reconnectAttempts += 1;
    const delay = this.reconnectDelay * 2 ** (this.reconnectAttempts - 1);
    console.log(
      `LocalServerService: reconnecting in ${delay} ms (attempt ${this.reconnectAttempts} of ${this.maxReconnectAttempts})`,
    );
    setTimeout(() => {
      this.ensureConnection().catch((err) => console.error('LocalServerService: reconnection failed:', err));
    }, delay);
  }

  private handleMessage(text: unknown): void {
    let message: unknown;
    try {
      message = JSON.parse(String(text));
    } catch {
      console.error('Failed to parse message:', text);
      return;
    }
    if (!isRecord(message)) {
      console.error('Failed to parse message:', text);
      return;
    }
    try {
      this.dispatch(message);
    } catch (err) {
      console.error('LocalServerService: failed to handle message:', err);
    }
  }

  private dispatch(message: Record<string, unknown>): void {
    const { action, actionKey, code, data } = message;

    if (actionKey !== undefined && actionKey !== null && actionKey !== '') {
      const key = String(actionKey);
      const pending = this.pendingRequests.get(key);
      if (!pending) {
        console.warn('LocalServerService: received response for unknown actionKey', key);
        return;
      }
      this.pendingRequests.delete(key);
      if (code === 0) {
        console.log(`LocalServerService: request ${key} (${String(action)}) succeeded`);
        pending.resolve(data);
      } else {
        const error = message.error ?? message;
        console.error(`LocalServerService: request ${key} (${String(action)}) failed:`, error);
        pending.reject(error);
      }
    }

    if (action === 'recognition.session_callback' && isRecord(data) && data.sessionId) {
      const callbacks = this.sessionCallbacks.get(String(data.sessionId));
      for (const callback of [...(callbacks ?? [])]) callback(data.result as RecognitionResult);
    }

    if (action === 'mcp.send_callback' && isRecord(data) && data.sessionId && data.result != null) {
      const callbacks = this.mcpCallbacks.get(String(data.sessionId));
      for (const callback of [...(callbacks ?? [])]) {
        try {
          callback(data.result);
        } catch (err) {
          console.error('LocalServerService: MCP callback error:', err);
        }
      }
    }
  }
}
