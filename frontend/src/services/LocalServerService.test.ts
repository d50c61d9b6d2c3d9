import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { FakeWebSocket, installFakeWebSocket } from '../test/fakeWebSocket';
import { LocalServerService } from './LocalServerService';

const TIMEOUT = { message: 'request timeout', description: 'request timeout' };
const CONNECTION_FAILED = {
  message: 'connection_error',
  description: 'Failed to establish WebSocket connection. Please check audio server.',
};
const SEND_FAILED = { message: 'send_error', description: 'Failed to send queued request' };
const result = { partial: { text: 'привет' }, final: { text: '' }, finalRefinement: { text: '' } };

let native: FakeNative;
/** What main.App.LocalServicePort answers; an Error is thrown instead. */
let portAnswer: unknown;

const settle = () => vi.advanceTimersByTimeAsync(0);
const socket = () => FakeWebSocket.sockets[FakeWebSocket.sockets.length - 1];
const keys = () => socket().requests().map((r) => r.actionKey);
const outcome = (promise: Promise<unknown>) => promise.then((value) => ({ value }), (error) => ({ error }));
/** Follows a promise without waiting for it: `settled` is undefined while it is pending. */
function track(promise: Promise<unknown>): { settled?: { value: unknown } | { error: unknown } } {
  const box: { settled?: { value: unknown } | { error: unknown } } = {};
  void outcome(promise).then((o) => (box.settled = o));
  return box;
}

async function connected(): Promise<LocalServerService> {
  const service = new LocalServerService();
  await settle();
  socket().open();
  return service;
}

beforeEach(() => {
  vi.useFakeTimers();
  installFakeWebSocket();
  portAnswer = 12901;
  native = installFakeNative().handle('main.App.LocalServicePort', () => {
    if (portAnswer instanceof Error) throw portAnswer;
    return portAnswer;
  });
  for (const method of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, method).mockImplementation(() => {});
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('LocalServerService requests', () => {
  it('two requests issued before the first open share the attempt, get keys "1" and "2" and go out in issue order', async () => {
    const service = new LocalServerService();
    const info = service.getInfo();
    const devices = service.audioGetDevices('INPUT');
    await settle();
    expect(FakeWebSocket.sockets).toHaveLength(1);
    expect(service.getConnectionState()).toBe('CONNECTING');

    socket().open();
    await settle();
    expect(socket().requests()).toEqual([
      { action: 'get_info', actionKey: '1' },
      { action: 'audio.get_devices', actionKey: '2', data: { type: 'INPUT' } },
    ]);
    // Replies are matched by key, whatever their order.
    socket().reply('2', { devices: [] });
    socket().reply('1', { name: 'Kelvoran Local Server' });
    await expect(info).resolves.toEqual({ name: 'Kelvoran Local Server' });
    await expect(devices).resolves.toEqual({ devices: [] });

    // The counter is never reset, not even by a new connection.
    socket().serverClose();
    await vi.advanceTimersByTimeAsync(1000);
    socket().open();
    const third = service.getInfo();
    await settle();
    expect(keys()).toEqual(['3']);
    socket().reply('3', {});
    await third;
  });

  it.each([
    ['getInfo()', (s: LocalServerService) => s.getInfo(), 'get_info', undefined, 1000],
    ['audioGetDevices()', (s: LocalServerService) => s.audioGetDevices(), 'audio.get_devices', undefined, 5000],
    ['audioGetDevices("LOOPBACK")', (s: LocalServerService) => s.audioGetDevices('LOOPBACK'), 'audio.get_devices', { type: 'LOOPBACK' }, 5000],
    ['audioGetDefaultDevice("INPUT")', (s: LocalServerService) => s.audioGetDefaultDevice('INPUT'), 'audio.get_default_device', { type: 'INPUT' }, 5000],
    [
      'recognitionStartSession(on device)',
      (s: LocalServerService) => s.recognitionStartSession('mic-1', true, { languages: ['ru-RU'] }),
      'recognition.start_session',
      { device: 'mic-1', recognizer: 'local', options: { languages: ['ru-RU'] } },
      20000,
    ],
    [
      'recognitionStartSession(cloud)',
      (s: LocalServerService) => s.recognitionStartSession('mic-1', false, { token: 't', languages: ['ru-RU'] }),
      'recognition.start_session',
      { device: 'mic-1', recognizer: 'yandex', options: { token: 't', languages: ['ru-RU'] } },
      20000,
    ],
    ['recognitionStopSession()', (s: LocalServerService) => s.recognitionStopSession('r1'), 'recognition.stop_session', { sessionId: 'r1' }, 1000],
    ['mcpStartSession()', (s: LocalServerService) => s.mcpStartSession(), 'mcp.start_session', { options: {} }, 300000],
    [
      'mcpSend()',
      (s: LocalServerService) => s.mcpSend('m1', '{"jsonrpc":"2.0","id":0}'),
      'mcp.send',
      { sessionId: 'm1', message: '{"jsonrpc":"2.0","id":0}' },
      10000,
    ],
    ['mcpStopSession()', (s: LocalServerService) => s.mcpStopSession('m1'), 'mcp.stop_session', { sessionId: 'm1' }, 5000],
  ] as const)('%s sends %s and gives up after %i ms', async (_name, operation, action, data, timeout) => {
    const service = await connected();
    const request = track(operation(service));
    await settle();
    expect(JSON.parse(socket().sent[0])).toStrictEqual(
      data === undefined ? { action, actionKey: '1' } : { action, actionKey: '1', data },
    );
    await vi.advanceTimersByTimeAsync(timeout - 1);
    expect(request.settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(request.settled).toEqual({ error: TIMEOUT });
  });

  it('the time-out runs from the call: the port lookup and the connection count against it', async () => {
    native.handle('main.App.LocalServicePort', () => new Promise((resolve) => setTimeout(() => resolve(12901), 600)));
    const service = new LocalServerService();
    const info = track(service.getInfo());
    await vi.advanceTimersByTimeAsync(900);
    socket().open();
    await vi.advanceTimersByTimeAsync(99);
    expect(socket().requests()).toEqual([{ action: 'get_info', actionKey: '1' }]);
    expect(info.settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(info.settled).toEqual({ error: TIMEOUT });
  });

  it('a reply after the default 1000 ms time-out: the request failed with "request timeout", the late reply is dropped', async () => {
    const service = await connected();
    const info = outcome(service.getInfo());
    await vi.advanceTimersByTimeAsync(1500);
    socket().reply('1', { name: 'late' });
    expect(await info).toEqual({ error: TIMEOUT });
    expect(console.warn).toHaveBeenCalledWith('LocalServerService: received response for unknown actionKey', '1');
  });

  it.each([
    [
      'its error record',
      { action: 'recognition.stop_session', actionKey: '1', code: 1, error: { message: 'bad_request', description: 'sessionId обязателен' } },
      { message: 'bad_request', description: 'sessionId обязателен' },
    ],
    ['the whole reply without one', { action: 'recognition.stop_session', actionKey: '1', code: 1 }, { action: 'recognition.stop_session', actionKey: '1', code: 1 }],
  ])('a reply with a non-zero code rejects with %s', async (_name, reply, expected) => {
    const service = await connected();
    const stop = outcome(service.recognitionStopSession(''));
    await settle();
    socket().receive(reply);
    expect(await stop).toEqual({ error: expected });
    expect(service.pendingRequests.size).toBe(0);
  });
});

describe('LocalServerService connection', () => {
  it('a failed attempt rejects the requests waiting for it with connection_error', async () => {
    const service = new LocalServerService();
    const info = outcome(service.getInfo());
    const devices = outcome(service.audioGetDevices());
    await settle();
    socket().fail();
    expect(await info).toEqual({ error: CONNECTION_FAILED });
    expect(await devices).toEqual({ error: CONNECTION_FAILED });
    expect(service.pendingRequests.size).toBe(0);
  });

  it('a request whose time-out fires while it waits for the connection is never sent', async () => {
    const service = new LocalServerService();
    const info = outcome(service.getInfo());
    const devices = service.audioGetDevices();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await info).toEqual({ error: TIMEOUT });
    socket().open();
    await settle();
    expect(keys()).toEqual(['2']);
    socket().reply('2', { devices: [] });
    await expect(devices).resolves.toEqual({ devices: [] });
  });

  it.each([
    ['are sent in order on the reconnection; a timed-out one never', null, { value: { devices: [] } }, ['1', '3']],
    ['fail with send_error when sending throws', new Error('socket broke'), { error: SEND_FAILED }, []],
  ])('requests that find the socket closed again wait in the queue and %s', async (_name, sendFailure, first, sentKeys) => {
    const service = new LocalServerService();
    await settle();
    const devices = outcome(service.audioGetDevices());
    const info = outcome(service.getInfo());
    void outcome(service.mcpStopSession('m1'));
    // Opens and closes before the waiting requests get their turn.
    socket().open();
    socket().serverClose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await info).toEqual({ error: TIMEOUT });
    expect(FakeWebSocket.sockets).toHaveLength(2);

    socket().sendFailure = sendFailure;
    socket().open();
    await settle();
    expect(keys()).toEqual(sentKeys);
    if (!sendFailure) socket().reply('1', { devices: [] });
    expect(await devices).toEqual(first);
  });

  it('after a close while open it retries after 1000, 2000 and 4000 ms, then only for a new request; an open restores the retries', async () => {
    const service = await connected();
    expect(service.isConnected()).toBe(true);
    socket().serverClose(1006, 'gone');
    expect(console.log).toHaveBeenCalledWith('LocalServerService: WebSocket closed. Code:', 1006, 'Reason:', 'gone');
    expect(service.getConnectionState()).toBe('CLOSED');

    for (const delay of [1000, 2000, 4000]) {
      const count = FakeWebSocket.sockets.length;
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(FakeWebSocket.sockets).toHaveLength(count);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeWebSocket.sockets).toHaveLength(count + 1);
      socket().fail();
    }
    await vi.advanceTimersByTimeAsync(600_000);
    expect(FakeWebSocket.sockets).toHaveLength(4);

    const info = service.getInfo();
    await settle();
    expect(FakeWebSocket.sockets).toHaveLength(5);
    socket().open();
    await settle();
    socket().reply('1', {});
    await info;

    socket().serverClose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeWebSocket.sockets).toHaveLength(6);
    // One question about the port for the whole lifetime.
    expect(native.calls('main.App', 'LocalServicePort')).toHaveLength(1);
    expect(new Set(FakeWebSocket.sockets.map((s) => s.url))).toEqual(new Set(['ws://localhost:12901/service']));
  });

  it.each([
    ['the port the native layer reports', 12905, 'ws://localhost:12905/service'],
    ['12900 when asking fails', new Error('unknown method'), 'ws://localhost:12900/service'],
    ['12900 when the answer is 0', 0, 'ws://localhost:12900/service'],
    ['12900 when the answer is above 65535', 70000, 'ws://localhost:12900/service'],
    ['12900 when the answer is not a number', '12905', 'ws://localhost:12900/service'],
    ['12900 when there is no answer', null, 'ws://localhost:12900/service'],
  ])('connects to %s', async (_name, answer, url) => {
    portAnswer = answer;
    const service = new LocalServerService();
    expect(service.wsUrl).toBe('ws://localhost:12900/service');
    expect(service.getConnectionState()).toBe('NOT_INITIALIZED');
    const info = service.getInfo();
    await settle();
    expect(FakeWebSocket.sockets.map((s) => s.url)).toEqual([url]);
    expect(service.wsUrl).toBe(url);
    expect(native.calls('main.App', 'LocalServicePort')).toHaveLength(1);
    socket().open();
    await settle();
    socket().reply('1', {});
    await info;
  });
});

describe('LocalServerService session callbacks', () => {
  const recognition = (data?: unknown) => ({ action: 'recognition.session_callback', actionKey: '', code: 0, data });

  it('a recognition result reaches each subscriber of its session once, until the session is unsubscribed', async () => {
    const service = await connected();
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    service.recognitionSubscribeSession('r1', first);
    service.recognitionSubscribeSession('r1', first);
    service.recognitionSubscribeSession('r1', second);
    service.recognitionSubscribeSession('r2', other);

    socket().receive(recognition({ sessionId: 'r1', result }));
    expect(first).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledWith(result);
    expect(second).toHaveBeenCalledWith(result);
    expect(other).not.toHaveBeenCalled();

    service.recognitionUnsubscribeAllForSession('r1');
    socket().receive(recognition({ sessionId: 'r1', result }));
    expect(first).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['text that is not JSON', '{oops', ['Failed to parse message:', '{oops']],
    [
      'a recognition error callback without data',
      { action: 'recognition.session_callback', actionKey: '', code: 1, error: { message: 'session_error', description: 'x' } },
      null,
    ],
    ['a recognition result for a session without subscribers', recognition({ sessionId: 'r9', result }), null],
    ['an MCP message without result', { action: 'mcp.send_callback', actionKey: '', code: 0, data: { sessionId: 'm1' } }, null],
    [
      'an MCP message for a session without subscribers',
      { action: 'mcp.send_callback', actionKey: '', code: 0, data: { sessionId: 'm9', result: { jsonrpc: '2.0', id: 1 } } },
      null,
    ],
  ])('%s changes nothing', async (_name, message, logged) => {
    const service = await connected();
    const onResult = vi.fn();
    const onMcp = vi.fn();
    service.recognitionSubscribeSession('r1', onResult);
    service.mcpSubscribeSession('m1', onMcp);

    socket().receive(message);
    expect(onResult).not.toHaveBeenCalled();
    expect(onMcp).not.toHaveBeenCalled();
    if (logged) expect(console.error).toHaveBeenCalledWith(...logged);
    else expect(console.error).not.toHaveBeenCalled();

    const info = service.getInfo();
    await settle();
    socket().reply('1', { name: 'still here' });
    await expect(info).resolves.toEqual({ name: 'still here' });
  });

  it('an MCP callback that throws is logged and the other callbacks still get the message', async () => {
    const service = await connected();
    const failure = new Error('handler broke');
    const seen: string[] = [];
    service.mcpSubscribeSession('m1', () => {
      seen.push('first');
      throw failure;
    });
    service.mcpSubscribeSession('m1', () => seen.push('second'));
    socket().receive({ action: 'mcp.send_callback', actionKey: '', code: 0, data: { sessionId: 'm1', result: { jsonrpc: '2.0', id: 3 } } });
    expect(seen).toEqual(['first', 'second']);
    expect(console.error).toHaveBeenCalledWith('LocalServerService: MCP callback error:', failure);
  });
});

describe('LocalServerService recognition health and model downloads', () => {
  const failure = (data?: unknown) => ({
    action: 'recognition.session_callback',
    actionKey: '',
    code: 1,
    error: { message: 'session_error', description: 'Нет связи с сервером распознавания' },
    ...(data === undefined ? {} : { data }),
  });
  const download = (code: number, data: unknown, error?: unknown) => ({ action: 'models.download_callback', actionKey: '', code, data, ...(error ? { error } : {}) });

  it.each<[string, unknown, unknown[], unknown[]]>([
    ['a failure of a session', failure({ sessionId: 'r1' }), [{ state: 'failed', sessionId: 'r1', reason: 'Нет связи с сервером распознавания' }], []],
    ['a failure of no session', failure(), [{ state: 'failed', reason: 'Нет связи с сервером распознавания' }], []],
    [
      'a failure without a description',
      { action: 'recognition.session_callback', actionKey: '', code: 1, data: { sessionId: 'r1' } },
      [{ state: 'failed', sessionId: 'r1', reason: 'причина не сообщена' }],
      [],
    ],
    ['a recovery', { action: 'recognition.session_status', actionKey: '', code: 0, data: { sessionId: 'r1', state: 'working' } }, [{ state: 'working', sessionId: 'r1' }], []],
    ['a status of another kind', { action: 'recognition.session_status', actionKey: '', code: 0, data: { sessionId: 'r1', state: 'sleeping' } }, [], []],
    [
      'progress, with the time left not known',
      download(0, { name: 'ru-small', state: 'downloading', received: 1024, total: 4096, bytesPerSecond: 512, secondsLeft: null }),
      [],
      [{ kind: 'progress', name: 'ru-small', state: 'downloading', received: 1024, total: 4096, bytesPerSecond: 512, secondsLeft: null }],
    ],
    [
      'a stage change with the numbers missing',
      download(0, { name: 'ru-small', state: 'unpacking' }),
      [],
      [{ kind: 'progress', name: 'ru-small', state: 'unpacking', received: 0, total: 0, bytesPerSecond: 0, secondsLeft: null }],
    ],
    [
      'a failed download',
      download(1, { name: 'ru-small' }, { message: 'download_error', description: 'Скачанный файл повреждён (контрольная сумма не совпала)' }),
      [],
      [{ kind: 'failed', name: 'ru-small', reason: 'Скачанный файл повреждён (контрольная сумма не совпала)' }],
    ],
    ['a report without a name', download(0, { state: 'done' }), [], []],
    ['a report of an unknown state', download(0, { name: 'ru-small', state: 'exploded' }), [], []],
  ])('%s reaches the listeners of its kind, and no result callback', async (_title, message, health, downloads) => {
    const service = await connected();
    const onResult = vi.fn();
    const seenHealth: unknown[] = [];
    const seenDownloads: unknown[] = [];
    service.recognitionSubscribeSession('r1', onResult);
    service.onRecognitionHealth((event) => seenHealth.push(event));
    service.onModelDownload((event) => seenDownloads.push(event));
    socket().receive(message);
    expect(seenHealth).toEqual(health);
    expect(seenDownloads).toEqual(downloads);
    expect(onResult).not.toHaveBeenCalled();
  });

  it('a listener that throws is logged, the others still hear, and one that left hears nothing more', async () => {
    const service = await connected();
    const seen: string[] = [];
    const broken = new Error('listener broke');
    service.onRecognitionHealth(() => {
      throw broken;
    });
    const leave = service.onRecognitionHealth((event) => seen.push(event.state));
    socket().receive(failure({ sessionId: 'r1' }));
    expect(seen).toEqual(['failed']);
    expect(console.error).toHaveBeenCalledWith('LocalServerService: recognition health listener error:', broken);
    leave();
    socket().receive(failure({ sessionId: 'r1' }));
    expect(seen).toEqual(['failed']);
  });

  it('lists, downloads and cancels models by name, and hands back the answers', async () => {
    const service = await connected();
    const list = service.modelsList();
    const started = service.modelsDownload('ru-small');
    const cancelled = service.modelsCancelDownload('ru-small');
    await settle();
    expect(socket().requests()).toEqual([
      { action: 'models.list', actionKey: '1' },
      { action: 'models.download', actionKey: '2', data: { name: 'ru-small' } },
      { action: 'models.cancel_download', actionKey: '3', data: { name: 'ru-small' } },
    ]);
    const answer = { installed: [], available: [], download: null };
    socket().reply('1', answer);
    socket().reply('2', { name: 'ru-small' });
    socket().receive({ action: 'models.cancel_download', actionKey: '3', code: 1, error: { message: 'models_download_error', description: 'Модель уже загружается' } });
    await expect(list).resolves.toEqual(answer);
    await expect(started).resolves.toEqual({ name: 'ru-small' });
    await expect(cancelled).rejects.toEqual({ message: 'models_download_error', description: 'Модель уже загружается' });
  });
});

describe('LocalServerService session levels and device changes', () => {
  const level = (data: unknown, code = 0) => ({ action: 'recognition.session_level', actionKey: '', code, data });
  const changed = { action: 'audio.devices_changed', actionKey: '', code: 0 };
  const watches = () => socket().requests().filter((r) => r.action === 'audio.watch_devices');

  it.each<[string, unknown, unknown[]]>([
    ['a level', level({ sessionId: 'r1', level: -23.4 }), [{ sessionId: 'r1', level: -23.4 }]],
    ['silence', level({ sessionId: 'r2', level: -90 }), [{ sessionId: 'r2', level: -90 }]],
    ['the sound stopping', level({ sessionId: 'r1', level: -41, quiet: true }), [{ sessionId: 'r1', level: -41, quiet: true }]],
    ['a quiet that is not a boolean is left out', level({ sessionId: 'r1', level: -41, quiet: 'yes' }), [{ sessionId: 'r1', level: -41 }]],
    ['a level without a session', level({ level: -20 }), []],
    ['a level that is not a number', level({ sessionId: 'r1', level: '-20' }), []],
    ['a failed report', level({ sessionId: 'r1', level: -20 }, 1), []],
  ])('%s reaches the level listeners, and no other', async (_title, message, levels) => {
    const service = await connected();
    const seen: unknown[] = [];
    const onResult = vi.fn();
    const onHealth = vi.fn();
    service.onSessionLevel((event) => seen.push(event));
    service.recognitionSubscribeSession('r1', onResult);
    service.onRecognitionHealth(onHealth);
    socket().receive(message);
    expect(seen).toEqual(levels);
    expect([onResult, onHealth].map((f) => f.mock.calls.length)).toEqual([0, 0]);
  });

  it('while anyone listens, each connection is asked once to tell of device changes, and each change reaches every listener', async () => {
    const service = new LocalServerService();
    const seen: string[] = [];
    service.onDevicesChanged(() => seen.push('first'));
    await settle();
    socket().open();
    await settle();
    expect(socket().requests()).toEqual([{ action: 'audio.watch_devices', actionKey: '1' }]);
    socket().reply('1');
    const leave = service.onDevicesChanged(() => seen.push('second'));
    await settle();
    expect(watches()).toHaveLength(1);
    socket().receive(changed);
    leave();
    socket().receive(changed);
    expect(seen).toEqual(['first', 'second', 'first']);

    // A new connection knows nothing of the old one's watch.
    socket().serverClose(1006);
    await vi.advanceTimersByTimeAsync(1000);
    socket().open();
    await settle();
    expect(watches()).toEqual([{ action: 'audio.watch_devices', actionKey: '2' }]);
  });

  it('nobody listening: nothing is asked; the first listener of an open connection asks at once; a refusal is only logged', async () => {
    const service = await connected();
    await settle();
    expect(socket().sent).toEqual([]);
    service.onDevicesChanged(() => {});
    await settle();
    expect(watches()).toHaveLength(1);
    socket().receive({ action: 'audio.watch_devices', actionKey: '1', code: 1, error: { message: 'watch_devices_error', description: 'Не удалось следить за аудиоустройствами' } });
    await settle();
    expect(console.warn).toHaveBeenCalledWith('LocalServerService: device changes will not be reported on this connection:', {
      message: 'watch_devices_error',
      description: 'Не удалось следить за аудиоустройствами',
    });
    service.onDevicesChanged(() => {});
    await settle();
    expect(watches()).toHaveLength(1);
  });
});

describe('LocalServerService console output', () => {
  it('never contains the options of a recognition session, whatever happens to the request', async () => {
    const token = 'cloud-token-5f1e9a';
    const service = new LocalServerService();
    // Waits for the connection, is sent, and is refused.
    const refused = outcome(service.recognitionStartSession('mic', false, { token, languages: ['ru-RU'] }));
    await settle();
    socket().open();
    await settle();
    socket().receive({ action: 'recognition.start_session', actionKey: '1', code: 1, error: { message: 'session_error', description: 'no' } });
    await refused;
    // Goes through the queue after a reconnection and times out.
    const queued = outcome(service.recognitionStartSession('mic', false, { token }));
    socket().serverClose();
    await vi.advanceTimersByTimeAsync(1000);
    socket().open();
    await vi.advanceTimersByTimeAsync(20000);
    await queued;
    // Fails for want of a connection.
    socket().serverClose();
    for (const delay of [1000, 2000, 4000]) {
      await vi.advanceTimersByTimeAsync(delay);
      socket().fail();
    }
    const failed = outcome(service.recognitionStartSession('mic', false, { token }));
    await settle();
    socket().fail();
    expect(await failed).toEqual({ error: CONNECTION_FAILED });

    const sent = FakeWebSocket.sockets.flatMap((s) => s.sent).join('\n');
    expect(sent.split(token)).toHaveLength(3);
    const printed = (['log', 'info', 'warn', 'error', 'debug'] as const)
      .flatMap((method) => vi.mocked(console[method]).mock.calls)
      .map((args) =>
        args
          .map((arg) => {
            if (typeof arg === 'string') return arg;
            try {
              return JSON.stringify(arg);
            } catch {
              return String(arg);
            }
          })
          .join(' '),
      )
      .join('\n');
    expect(printed).toContain('recognition.start_session');
    expect(printed).not.toContain(token);
  });
});
