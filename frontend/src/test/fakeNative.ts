// A stand-in for the native side, plugged in as the bridge transport.

import { setTransportForTests, type BridgeTransport, type TransportSink } from '../native';

export type SentMessage =
  | { type: 'call'; id: number; object: string; method: string; args: unknown[] }
  | { type: 'emit'; id: number; name: string; data: unknown[] };

type CallHandler = (...args: any[]) => unknown;

export class FakeNative implements BridgeTransport {
  readonly sent: SentMessage[] = [];
  private sink: TransportSink | null = null;
  private readonly handlers = new Map<string, CallHandler>();
  private echo = false;

  /**
   * Serves the native settings from `record`, changed in place as the native
   * side changes its file: the token arrives as JSON text and is kept parsed,
   * an empty token removes it.
   */
  settingsFile(record: Record<string, unknown>): this {
    return this.handle('settings.SettingsService.LoadAllSettings', () => structuredClone(record)).handle(
      'settings.SettingsService.SetSetting',
      (key: string, value: unknown) => {
        if (key !== 'token') record[key] = value;
        else if (value === '') delete record.token;
        else record.token = JSON.parse(value as string);
      },
    );
  }

  /** Hands the page's own emitted events back to it, as the native side does. */
  echoEmits(): this {
    this.echo = true;
    return this;
  }

  start(sink: TransportSink): void {
    this.sink = sink;
  }

  send(text: string): void {
    const message = JSON.parse(text) as SentMessage;
    this.sent.push(message);
    if (message.type === 'emit' && this.echo) {
      queueMicrotask(() => this.event(message.name, ...message.data));
      return;
    }
    if (message.type !== 'call') return;
    const handler = this.handlers.get(`${message.object}.${message.method}`);
    if (!handler) return;
    void (async () => {
      try {
        this.reply(message.id, await handler(...message.args));
      } catch (err) {
        this.fail(message.id, err instanceof Error ? err.message : String(err));
      }
    })();
  }

  /** Answers every later call of `object.method` with the handler's result (a throw becomes a native error). */
  handle(objectMethod: string, handler: CallHandler): this {
    this.handlers.set(objectMethod, handler);
    return this;
  }

  calls(object: string, method: string): Array<Extract<SentMessage, { type: 'call' }>> {
    return this.sent.filter(
      (m): m is Extract<SentMessage, { type: 'call' }> =>
        m.type === 'call' && m.object === object && m.method === method,
    );
  }

  reply(id: number, result: unknown): void {
    this.deliver({ type: 'reply', id, ok: true, result });
  }

  fail(id: number, error: string): void {
    this.deliver({ type: 'reply', id, ok: false, error });
  }

  event(name: string, ...data: unknown[]): void {
    this.deliver({ type: 'event', name, data });
  }

  /** Delivers a message the way the native side does (a parsed object). */
  deliver(message: unknown): void {
    if (!this.sink) throw new Error('FakeNative: transport not started yet');
    this.sink.receive(message);
  }

  get started(): boolean {
    return this.sink !== null;
  }

  /**
   * Plays the native side of one request made through main.App.HttpStreamStart:
   * sends the event of `kind` with `fields` for the request `id`; a chunk's
   * `text` goes out as the base64 of its UTF-8 bytes (`bytes` as they are).
   */
  httpStream(
    id: string,
    kind: 'head' | 'chunk' | 'end' | 'error',
    fields: { status?: number; statusText?: string; headers?: Array<[string, string]>; text?: string; bytes?: Uint8Array; message?: string } = {},
  ): void {
    const { text, bytes, ...rest } = fields;
    const event: Record<string, unknown> = { id, kind, ...rest };
    if (kind === 'head') event.headers ??= [];
    if (kind === 'head') event.statusText ??= '';
    if (text !== undefined || bytes !== undefined) {
      const raw = bytes ?? new TextEncoder().encode(text);
      event.data = btoa(String.fromCharCode(...raw));
    }
    this.event('http_stream', event);
  }

  /** Drops the connection, as a closed browser-mode socket does. */
  dropConnection(reason = 'Native bridge connection closed'): void {
    if (!this.sink) throw new Error('FakeNative: transport not started yet');
    this.sink.connectionLost(reason);
  }
}

export function installFakeNative(): FakeNative {
  const fake = new FakeNative();
  setTransportForTests(fake);
  return fake;
}
