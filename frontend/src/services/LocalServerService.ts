import { injectable } from 'inversify';
import { App } from '../native';
import type {
  ConnectionState,
  DevicesChangedCallback,
  DevicesReply,
  DeviceType,
  LocalServiceError,
  McpCallback,
  ModelDownloadCallback,
  ModelDownloadEvent,
  ModelDownloadState,
  ModelsList,
  RecognitionCallback,
  RecognitionHealth,
  RecognitionHealthCallback,
  RecognitionOptions,
  RecognitionResult,
  ServiceInfo,
  SessionLevel,
  SessionLevelCallback,
  SessionReply,
} from '../local/protocol';
import { isRecord } from '../values';

// The page's client of the native layer's local WebSocket service: audio
// devices, recognition sessions, speech models and the MCP relay. Each request
// is one JSON message with a key; the reply carrying the same key settles its
// promise. Callback messages carry an empty key: results of sessions go to the
// callbacks registered for their session; the health and levels of
// recognition, the news of changed devices and the progress of model
// downloads to every listener of their kind.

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
// The native side waits up to 5 s for the service's offers before it answers.
const MODELS_LIST_TIMEOUT = 10000;
// Answered at once, but possibly queued behind a list that waits for the service.
const MODELS_DOWNLOAD_TIMEOUT = 10000;

const DOWNLOAD_STATES = new Set<ModelDownloadState>(['downloading', 'verifying', 'unpacking', 'checking', 'done', 'cancelled']);

/** The reason of a failure callback, in the native side's words. */
function failureReason(message: Record<string, unknown>): string {
  const error = message.error;
  if (isRecord(error)) {
    if (typeof error.description === 'string' && error.description.trim() !== '') return error.description;
    if (typeof error.message === 'string' && error.message.trim() !== '') return error.message;
  }
  return 'причина не сообщена';
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);

/** A recognition session's failure or recovery, or null when the message is neither. */
function recognitionHealthOf(message: Record<string, unknown>): RecognitionHealth | null {
  const { action, code, data } = message;
  const sessionId = isRecord(data) && typeof data.sessionId === 'string' && data.sessionId !== '' ? data.sessionId : undefined;
  if (action === 'recognition.session_callback' && typeof code === 'number' && code !== 0) {
    return sessionId ? { state: 'failed', sessionId, reason: failureReason(message) } : { state: 'failed', reason: failureReason(message) };
  }
  if (action === 'recognition.session_status' && code === 0 && sessionId && isRecord(data) && data.state === 'working') {
    return { state: 'working', sessionId };
  }
  return null;
}

/** A level report of "recognition.session_level", or null when it is malformed. */
function sessionLevelOf(data: unknown): SessionLevel | null {
  if (!isRecord(data) || typeof data.sessionId !== 'string' || data.sessionId === '') return null;
  if (typeof data.level !== 'number' || !Number.isFinite(data.level)) return null;
  return { sessionId: data.sessionId, level: data.level, ...(typeof data.quiet === 'boolean' ? { quiet: data.quiet } : {}) };
}

/** A download report of "models.download_callback", or null when it is malformed. */
function modelDownloadOf(message: Record<string, unknown>): ModelDownloadEvent | null {
  const { code, data } = message;
  if (!isRecord(data) || typeof data.name !== 'string' || data.name === '') return null;
  if (code !== 0) return { kind: 'failed', name: data.name, reason: failureReason(message) };
  if (!DOWNLOAD_STATES.has(data.state as ModelDownloadState)) return null;
  return {
    kind: 'progress',
    name: data.name,
    state: data.state as ModelDownloadState,
    received: count(data.received),
    total: count(data.total),
    bytesPerSecond: count(data.bytesPerSecond),
    secondsLeft: typeof data.secondsLeft === 'number' && Number.isFinite(data.secondsLeft) && data.secondsLeft >= 0 ? data.secondsLeft : null,
  };
}

/** Calls every listener; one that throws is logged and the others still run. */
function notifyAll<T>(listeners: Iterable<(event: T) => void>, event: T, what: string): void {
  for (const listener of [...listeners]) {
    try {
      listener(event);
    } catch (err) {
      console.error(`LocalServerService: ${what} listener error:`, err);
    }
  }
}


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
  readonly recognitionHealthCallbacks = new Set<RecognitionHealthCallback>();
  readonly modelDownloadCallbacks = new Set<ModelDownloadCallback>();
  readonly sessionLevelCallbacks = new Set<SessionLevelCallback>();
  readonly devicesChangedCallbacks = new Set<DevicesChangedCallback>();
  /** The connection that has been asked to tell of device changes ("audio.watch_devices"). */
  private watchingSocket: WebSocket | null = null;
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

  /**
   * Listens to the health of every recognition session of this connection
   * (failures, also those of no session, and recoveries); returns the way to stop.
   */
  onRecognitionHealth(callback: RecognitionHealthCallback): () => void {
    this.recognitionHealthCallbacks.add(callback);
    return () => this.recognitionHealthCallbacks.delete(callback);
  }

  /**
   * Listens to the levels of every recognition session started with `levels`
   * (five reports a second each); returns the way to stop.
   */
  onSessionLevel(callback: SessionLevelCallback): () => void {
    this.sessionLevelCallbacks.add(callback);
    return () => this.sessionLevelCallbacks.delete(callback);
  }

  /**
   * Listens to changes of the sound server's devices; returns the way to stop.
   * While anyone listens, each connection asks once to be told of them.
   */
  onDevicesChanged(callback: DevicesChangedCallback): () => void {
    this.devicesChangedCallbacks.add(callback);
    if (this.isConnected()) this.watchDevices();
    return () => this.devicesChangedCallbacks.delete(callback);
  }

  /** The installed models, the offers, and the download that is running. */
  modelsList(): Promise<ModelsList> {
    return this.sendRequest('models.list', undefined, MODELS_LIST_TIMEOUT);
  }

  /**
   * Starts (or resumes) the download of a model in the background; also makes
   * this connection the receiver of the download's reports.
   */
  modelsDownload(name: string): Promise<{ name: string }> {
    return this.sendRequest('models.download', { name }, MODELS_DOWNLOAD_TIMEOUT);
  }

  /** Stops the running download; its partial archive is kept for a later resume. */
  modelsCancelDownload(name: string): Promise<{ name: string }> {
    return this.sendRequest('models.cancel_download', { name }, MODELS_DOWNLOAD_TIMEOUT);
  }

  /** Listens to the reports of model downloads; returns the way to stop. */
  onModelDownload(callback: ModelDownloadCallback): () => void {
    this.modelDownloadCallbacks.add(callback);
    return () => this.modelDownloadCallbacks.delete(callback);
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

  /** Asks the current connection, once, to send "audio.devices_changed" from now on. */
  private watchDevices(): void {
    const socket = this.ws;
    if (!socket || this.watchingSocket === socket) return;
    this.watchingSocket = socket;
    this.sendRequest('audio.watch_devices', undefined, DEVICE_TIMEOUT).catch((err) => {
      console.warn('LocalServerService: device changes will not be reported on this connection:', err);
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
        if (this.devicesChangedCallbacks.size > 0) this.watchDevices();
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

    // A failure callback carries the session id too, but no result.
    if (action === 'recognition.session_callback' && (code === 0 || code === undefined) && isRecord(data) && data.sessionId && isRecord(data.result)) {
      const callbacks = this.sessionCallbacks.get(String(data.sessionId));
      for (const callback of [...(callbacks ?? [])]) callback(data.result as unknown as RecognitionResult);
    }

    const health = recognitionHealthOf(message);
    if (health) {
      if (health.state === 'failed') console.warn('LocalServerService: recognition failed:', health);
      else console.log('LocalServerService: recognition works again:', health);
      notifyAll(this.recognitionHealthCallbacks, health, 'recognition health');
    }

    // Five times a second per session, and when its sound stops or starts: not logged.
    if (action === 'recognition.session_level' && code === 0) {
      const level = sessionLevelOf(data);
      if (level) notifyAll(this.sessionLevelCallbacks, level, 'session level');
    }

    if (action === 'audio.devices_changed' && code === 0) {
      console.log('LocalServerService: audio devices changed');
      notifyAll(this.devicesChangedCallbacks, undefined, 'devices changed');
    }

    if (action === 'models.download_callback') {
      const event = modelDownloadOf(message);
      if (event) notifyAll(this.modelDownloadCallbacks, event, 'model download');
      else console.warn('LocalServerService: malformed model download report:', message);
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
