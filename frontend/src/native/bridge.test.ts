import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  App,
  AppInfo,
  BrowserOpenURL,
  EventsEmit,
  EventsOff,
  EventsOn,
  SecretStore,
  SettingsService,
  setTransportForTests,
} from '.';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import {
  BRIDGE_KEY_STORAGE,
  CONNECTION_CLOSED_ERROR,
  WebSocketTransport,
  bridgeSocketUrl,
  takeBridgeKeyFromAddress,
} from './transports';

let native: FakeNative;

beforeEach(() => {
  native = installFakeNative();
});

describe('calls', () => {
  const hotkey = { id: 'send_message', name: 'Отправить сообщение', keys: ['Ctrl', 'Enter'], action: 'send_message', enabled: true };
  it.each([
    ['App.EmitEvent', () => App.EmitEvent('OnLoginSuccess', { a: 1 }), 'main.App', 'EmitEvent', ['OnLoginSuccess', { a: 1 }]],
    ['App.GetHotkeys', () => App.GetHotkeys(), 'main.App', 'GetHotkeys', []],
    ['App.UpdateHotkeys', () => App.UpdateHotkeys([hotkey]), 'main.App', 'UpdateHotkeys', [[hotkey]]],
    ['App.LocalServicePort', () => App.LocalServicePort(), 'main.App', 'LocalServicePort', []],
    ['App.AnnounceSignInState', () => App.AnnounceSignInState('s1'), 'main.App', 'AnnounceSignInState', ['s1']],
    [
      'App.HttpStreamStart',
      () => App.HttpStreamStart('f1', { url: 'http://127.0.0.1:8080/v1', method: 'POST', body: '{}' }),
      'main.App',
      'HttpStreamStart',
      ['f1', { url: 'http://127.0.0.1:8080/v1', method: 'POST', body: '{}' }],
    ],
    ['App.HttpStreamCancel', () => App.HttpStreamCancel('f1'), 'main.App', 'HttpStreamCancel', ['f1']],
    ['AppInfo.AppVersionInfo', () => AppInfo.AppVersionInfo(), 'info.AppInfo', 'AppVersionInfo', []],
    ['SettingsService.LoadAllSettings', () => SettingsService.LoadAllSettings(), 'settings.SettingsService', 'LoadAllSettings', []],
    [
      'SettingsService.SaveSettings',
      () => SettingsService.SaveSettings({ baseDomain: 'example.org', scheme: 'https' }),
      'settings.SettingsService',
      'SaveSettings',
      [{ baseDomain: 'example.org', scheme: 'https' }],
    ],
    ['SettingsService.GetSetting', () => SettingsService.GetSetting('scheme'), 'settings.SettingsService', 'GetSetting', ['scheme']],
    ['SettingsService.SetSetting', () => SettingsService.SetSetting('hotkeys', [hotkey]), 'settings.SettingsService', 'SetSetting', ['hotkeys', [hotkey]]],
    ['SettingsService.CheckOrDeleteSettings', () => SettingsService.CheckOrDeleteSettings(), 'settings.SettingsService', 'CheckOrDeleteSettings', []],
    ['SecretStore.Store', () => SecretStore.Store('customLlmApiKey', 'sk-1'), 'secrets.SecretStore', 'Store', ['customLlmApiKey', 'sk-1']],
    ['SecretStore.Lookup', () => SecretStore.Lookup('customLlmApiKey'), 'secrets.SecretStore', 'Lookup', ['customLlmApiKey']],
    ['SecretStore.Clear', () => SecretStore.Clear('customLlmApiKey'), 'secrets.SecretStore', 'Clear', ['customLlmApiKey']],
    ['BrowserOpenURL', () => BrowserOpenURL('https://example.org/a?b=1'), 'runtime', 'BrowserOpenURL', ['https://example.org/a?b=1']],
  ])('%s sends one call message', (_label, invoke, object, method, args) => {
    void (invoke as () => Promise<unknown>)();
    expect(native.sent).toEqual([{ type: 'call', id: 1, object, method, args }]);
  });

  it('gives each message its own increasing id', () => {
    void App.GetHotkeys();
    EventsEmit('X');
    void AppInfo.AppVersionInfo();
    expect(native.sent.map((m) => m.id)).toEqual([1, 2, 3]);
  });

  it('resolves with the reply result, matched by id', async () => {
    const first = AppInfo.AppVersionInfo();
    const second = SettingsService.GetSetting('scheme');
    native.reply(2, 'https');
    native.reply(1, { Version: '1.2.3', Commit: 'abc', BuildDate: '2026-01-01' });
    await expect(second).resolves.toBe('https');
    await expect(first).resolves.toEqual({ Version: '1.2.3', Commit: 'abc', BuildDate: '2026-01-01' });
  });

  it('rejects a failed call with an Error whose message is exactly the native text', async () => {
    const pending = SettingsService.SetSetting('scheme', 5);
    native.fail(1, 'scheme must be a string');
    const error = await pending.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe('scheme must be a string');
  });

  it('ignores replies nobody waits for and messages of unknown shape', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const pending = App.GetHotkeys();
    native.reply(99, 'stray');
    native.deliver({ type: 'bogus' });
    native.deliver(42);
    native.reply(1, []);
    await expect(pending).resolves.toEqual([]);
    warn.mockRestore();
  });
});

describe('events', () => {
  it('calls every handler of the event with all its arguments', () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    EventsOn('TokenExchanged', a);
    EventsOn('TokenExchanged', b);
    EventsOn('OnPayment', other);
    native.event('TokenExchanged', { access_token: 't' }, 2);
    expect(a).toHaveBeenCalledWith({ access_token: 't' }, 2);
    expect(b).toHaveBeenCalledWith({ access_token: 't' }, 2);
    expect(other).not.toHaveBeenCalled();
  });

  it('keeps delivering without a limit', () => {
    const a = vi.fn();
    EventsOn('hotkey_pressed', a);
    for (let i = 0; i < 5; i++) native.event('hotkey_pressed', { action: 'send_message', id: 'send_message' });
    expect(a).toHaveBeenCalledTimes(5);
  });

  it('unsubscribing one handler keeps the others', () => {
    const a = vi.fn();
    const b = vi.fn();
    const c = vi.fn();
    const offA = EventsOn('OnPayment', a);
    EventsOn('OnPayment', b);
    EventsOn('OnPayment', c);
    offA();
    EventsOff('OnPayment', c);
    native.event('OnPayment', 'payment/callback');
    expect(a).not.toHaveBeenCalled();
    expect(c).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith('payment/callback');
  });

  it('a handler that throws does not keep the others from the event', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const b = vi.fn();
    EventsOn('OnAuth', () => {
      throw new Error('boom');
    });
    EventsOn('OnAuth', b);
    native.event('OnAuth', 'auth/x');
    expect(b).toHaveBeenCalledWith('auth/x');
    error.mockRestore();
  });

  it('emit sends one emit message and does not call local handlers itself', () => {
    const local = vi.fn();
    EventsOn('OnLoginSuccess', local);
    EventsEmit('OnLoginSuccess', 'x', { y: 1 });
    expect(native.sent).toEqual([{ type: 'emit', id: 1, name: 'OnLoginSuccess', data: ['x', { y: 1 }] }]);
    expect(local).not.toHaveBeenCalled();
    native.event('OnLoginSuccess', 'x', { y: 1 });
    expect(local).toHaveBeenCalledTimes(1);
  });
});

describe('desktop window transport', () => {
  afterEach(() => {
    delete window.__kelvoranNative;
    setTransportForTests(installFakeNative());
  });

  it('posts JSON text through the window\'s native sender and takes replies and events through window.__kelvoranBridge', async () => {
    const postMessage = vi.fn();
    window.__kelvoranNative = { post: postMessage };
    setTransportForTests();
    const handler = vi.fn();
    EventsOn('OnAuth', handler);
    const pending = SettingsService.GetSetting('baseDomain');

    expect(postMessage).toHaveBeenCalledTimes(1);
    const text = postMessage.mock.calls[0]![0];
    expect(typeof text).toBe('string');
    expect(JSON.parse(text)).toEqual({
      type: 'call',
      id: 1,
      object: 'settings.SettingsService',
      method: 'GetSetting',
      args: ['baseDomain'],
    });

    window.__kelvoranBridge!.receive({ type: 'reply', id: 1, ok: true, result: 'example.org' });
    window.__kelvoranBridge!.receive({ type: 'event', name: 'OnAuth', data: ['auth/callback'] });
    await expect(pending).resolves.toBe('example.org');
    expect(handler).toHaveBeenCalledWith('auth/callback');
  });
});

describe('browser mode', () => {
  afterEach(() => {
    window.history.replaceState(null, '', '/');
  });

  it('moves the key from the address into session storage and out of the visible address', () => {
    window.history.replaceState(null, '', '/suspense?action=login&key=s3cr%2Bt#top');
    expect(takeBridgeKeyFromAddress()).toBe('s3cr+t');
    expect(sessionStorage.getItem(BRIDGE_KEY_STORAGE)).toBe('s3cr+t');
    expect(window.location.pathname).toBe('/suspense');
    expect(window.location.search).toBe('?action=login');
    expect(window.location.hash).toBe('#top');

    // After navigation the address has no key; the tab still knows it.
    window.history.pushState(null, '', '/');
    expect(takeBridgeKeyFromAddress()).toBe('s3cr+t');
    expect(bridgeSocketUrl('s3cr+t')).toBe(`ws://${window.location.host}/bridge?key=s3cr%2Bt`);
  });

  it('has no key when the tab never got one', () => {
    expect(takeBridgeKeyFromAddress()).toBeNull();
  });
});

class FakeSocket {
  readyState = 0;
  readonly sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  message(value: unknown) {
    this.onmessage?.({ data: JSON.stringify(value) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

describe('WebSocket transport', () => {
  let sockets: FakeSocket[];

  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    setTransportForTests(
      new WebSocketTransport({
        url: 'ws://localhost/bridge?key=k',
        reconnectDelayMs: 100,
        createSocket: (url) => {
          const socket = new FakeSocket(url);
          sockets.push(socket);
          return socket as unknown as WebSocket;
        },
      }),
    );
  });

  afterEach(() => {
    setTransportForTests(installFakeNative());
    vi.useRealTimers();
  });

  it('queues messages until the socket opens, then sends them in order as JSON text', async () => {
    const pending = App.GetHotkeys();
    EventsEmit('OnLoginSuccess');
    expect(sockets).toHaveLength(1);
    expect(sockets[0]!.url).toBe('ws://localhost/bridge?key=k');
    expect(sockets[0]!.sent).toEqual([]);

    sockets[0]!.open();
    expect(sockets[0]!.sent.map((t) => JSON.parse(t))).toEqual([
      { type: 'call', id: 1, object: 'main.App', method: 'GetHotkeys', args: [] },
      { type: 'emit', id: 2, name: 'OnLoginSuccess', data: [] },
    ]);
    sockets[0]!.message({ type: 'reply', id: 1, ok: true, result: [] });
    await expect(pending).resolves.toEqual([]);
  });

  it('rejects pending calls when the socket closes, reconnects, and keeps subscriptions', async () => {
    const handler = vi.fn();
    EventsOn('TokenExchanged', handler);
    sockets[0]!.open();
    const pending = AppInfo.AppVersionInfo();
    sockets[0]!.drop();
    await expect(pending).rejects.toThrow(CONNECTION_CLOSED_ERROR);

    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(100);
    expect(sockets).toHaveLength(2);
    sockets[1]!.open();
    sockets[1]!.message({ type: 'event', name: 'TokenExchanged', data: [{ access_token: 'a' }] });
    expect(handler).toHaveBeenCalledWith({ access_token: 'a' });

    const again = SettingsService.GetSetting('scheme');
    expect(JSON.parse(sockets[1]!.sent[0]!)).toMatchObject({ method: 'GetSetting', args: ['scheme'] });
    sockets[1]!.message({ type: 'reply', id: 2, ok: true, result: 'https' });
    await expect(again).resolves.toBe('https');
  });

  it('backs off between failed attempts and starts over after a successful one', () => {
    EventsOn('x', () => {});
    sockets[0]!.drop();
    vi.advanceTimersByTime(100);
    expect(sockets).toHaveLength(2);
    sockets[1]!.drop();
    vi.advanceTimersByTime(100);
    expect(sockets).toHaveLength(2);
    vi.advanceTimersByTime(100);
    expect(sockets).toHaveLength(3);
    sockets[2]!.open();
    sockets[2]!.drop();
    vi.advanceTimersByTime(100);
    expect(sockets).toHaveLength(4);
  });
});
