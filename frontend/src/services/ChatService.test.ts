import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { McpApprovalStore } from '../chat/McpApprovalStore';
import { createContainer } from '../di/container';
import { TYPES } from '../di/types';
import { AppStore } from '../stores/AppStore';
import { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import { DialogStore } from '../stores/DialogStore';
import type { Template } from '../templates/types';
import type { AuthService } from './AuthService';
import { ChatService } from './ChatService';
import { HttpService } from './HttpService';
import type { AudioDevice, DeviceType, RecognitionCallback, RecognitionOptions, SessionReply } from '../local/protocol';
import type { LocalServerService } from './LocalServerService';
import { NotifierService } from './NotifierService';
import type { SettingsService } from './SettingsService';
import type { TemplateService } from './TemplateService';

const API = 'https://api.example.org/api/v1';
const SESSION = { sessionId: 's1', balance: 42, iamToken: 'iam-token' };

const mic = (id: string): AudioDevice => ({ deviceId: id, name: id, type: 'INPUT', default: false });
const loop = (id: string): AudioDevice => ({ deviceId: id, name: id, type: 'LOOPBACK', default: false });

/** The local service as the conversation sees it: devices, recognition sessions, their callbacks. */
class FakeLocalServer {
  connected = true;
  devices: Record<DeviceType, AudioDevice[] | Error> = { INPUT: [mic('mic-1'), mic('mic-2')], LOOPBACK: [loop('loop-1')] };
  /** What a start on a device answers; an Error rejects. */
  startReply: (device: string) => SessionReply | Error = (device) => ({ sessionId: `rec-${device}` });
  readonly failingStops = new Set<string>();
  readonly callbacks = new Map<string, Set<RecognitionCallback>>();
  /** In order: "start <device>", "stop <session>". */
  readonly log: string[] = [];
  readonly startOptions: Array<[string, boolean, RecognitionOptions]> = [];

  isConnected = () => this.connected;
  getConnectionState = () => (this.connected ? 'OPEN' : 'CLOSED');
  audioGetDevices = vi.fn(async (type: DeviceType) => {
    const answer = this.devices[type];
    if (answer instanceof Error) throw answer;
    return { devices: answer };
  });
  recognitionStartSession = async (device: string, useLocal: boolean, options: RecognitionOptions) => {
    this.log.push(`start ${device}`);
    this.startOptions.push([device, useLocal, options]);
    const answer = this.startReply(device);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  recognitionStopSession = async (sessionId: string) => {
    this.log.push(`stop ${sessionId}`);
    if (this.failingStops.has(sessionId)) throw { message: 'request timeout' };
    return { sessionId };
  };
  recognitionSubscribeSession = (sessionId: string, callback: RecognitionCallback) => {
    if (!this.callbacks.has(sessionId)) this.callbacks.set(sessionId, new Set());
    this.callbacks.get(sessionId)!.add(callback);
  };
  recognitionUnsubscribeAllForSession = (sessionId: string) => {
    this.callbacks.delete(sessionId);
  };
  say(sessionId: string, text: string): void {
    for (const callback of this.callbacks.get(sessionId) ?? []) {
      callback({ partial: { text: '' }, final: { text: '' }, finalRefinement: { text } });
    }
  }
}

type Reply = [status: number, body: unknown];

let local: FakeLocalServer;
let appStore: AppStore;
let dialog: DialogStore;
let transcript: AudioSessionMessagesStore;
let assistant: AssistantMessagesStore;
let ownEndpoint: boolean;
let chat: ChatService;
let requests: Array<{ method: string; path: string; body?: unknown }>;
/** Handlers by "METHOD path"; `n` counts the requests with that key, from 1. */
let routes: Record<string, (n: number) => Reply>;

const sent = (method: string, path: string) => requests.filter((r) => r.method === method && r.path === path);

const interview: Template = {
  id: 1, code: 'interview', title: 'Интервью', description: '', system: 's', template: '{message}',
  roles: {
    speaker: { type: 'speaker', name: 'Собеседник' },
    notes: { type: 'text', name: 'Заметки' },
    microphone: { type: 'microphone', name: 'Я' },
  },
};

function newChat(): ChatService {
  const http = new HttpService({ apiServer: 'https://api.example.org' } as SettingsService, { accessToken: 'tok' } as AuthService, appStore);
  return new ChatService(
    http,
    local as unknown as LocalServerService,
    dialog,
    transcript,
    assistant,
    { getCustomLlm: () => ({ enabled: ownEndpoint }) } as CustomLlmStore,
    appStore,
    new NotifierService(appStore),
    {} as TemplateService,
    {} as SettingsService,
    { accessToken: 'tok' } as AuthService,
    new McpApprovalStore(),
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const method of ['log', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
  requests = [];
  routes = {
    'POST /session/': () => [200, SESSION],
    'PATCH /session/s1/active': () => [200, { currentBalance: 40 }],
    'DELETE /session/s1/active': () => [200, { inactive: true, currentBalance: 39 }],
  };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.slice(API.length);
      const method = String(init.method);
      requests.push({ method, path, body: init.body ? JSON.parse(String(init.body)) : undefined });
      const route = routes[`${method} ${path}`];
      const [status, body] = route ? route(sent(method, path).length) : [404, {}];
      return new Response(JSON.stringify(body), { status });
    }),
  );
  local = new FakeLocalServer();
  appStore = new AppStore();
  appStore.setAppVersion('1.0.0');
  appStore.setUserData({ id: 7, name: 'U', email: 'u@example.org', balance: 100 });
  dialog = new DialogStore();
  dialog.setCurrentTemplate(interview);
  transcript = new AudioSessionMessagesStore(dialog);
  assistant = new AssistantMessagesStore();
  ownEndpoint = false;
  chat = newChat();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function open(): Promise<void> {
  expect(await chat.startChatSession()).toBe(true);
}

describe('ChatService device check', () => {
  it.each<[string, string, string | undefined, Partial<Record<DeviceType, AudioDevice[] | Error>>, boolean, string | undefined, DeviceType]>([
    ['no device: the first system-sound device', 'speaker', undefined, {}, true, 'loop-1', 'LOOPBACK'],
    ['a present device is kept', 'microphone', 'mic-2', {}, true, 'mic-2', 'INPUT'],
    ['a remembered device that is gone: the first of its kind', 'microphone', 'mic-9', {}, true, 'mic-1', 'INPUT'],
    ['a "speaker"-type role under another key is matched against microphones', 'guest', 'loop-1', {}, true, 'mic-1', 'INPUT'],
    ['no device and none present: fails', 'microphone', undefined, { INPUT: [] }, false, undefined, 'INPUT'],
    ['a gone device and none present: fails', 'speaker', 'loop-9', { LOOPBACK: [] }, false, 'loop-9', 'LOOPBACK'],
    ['the list fails while a device is set: kept', 'speaker', 'loop-9', { LOOPBACK: new Error('timeout') }, true, 'loop-9', 'LOOPBACK'],
    ['the list fails and no device is set: fails', 'microphone', undefined, { INPUT: new Error('timeout') }, false, undefined, 'INPUT'],
  ])('%s', async (_title, roleKey, current, devices, ok, device, type) => {
    dialog.setCurrentTemplate({ ...interview, roles: { [roleKey]: { type: 'speaker', name: 'R' } } });
    if (current) dialog.setRoleAudioDeviceID(roleKey, current);
    Object.assign(local.devices, devices);
    expect(await chat.validateAndInitializeAudioDevice(roleKey)).toBe(ok);
    expect(local.audioGetDevices).toHaveBeenCalledWith(type);
    expect(dialog.getRoleAudioDeviceID(roleKey)).toBe(device);
  });
});

describe('ChatService opening a conversation', () => {
  it.each([
    [false, 'remote', false],
    [true, 'local', true],
  ])('own endpoint %s: session type "%s", each speaker role recognised on its device, results reach the transcript', async (own, type, useLocal) => {
    ownEndpoint = own;
    const order: string[] = [];
    vi.spyOn(chat, 'startMcpIfConfigured').mockImplementation(async () => {
      order.push('mcp');
      throw new Error('no tools today');
    });
    local.startReply = (device) => {
      order.push(`start ${device}`);
      return { sessionId: `rec-${device}` };
    };

    await open();
    expect(sent('POST', '/session/').map((r) => r.body)).toEqual([{ type }]);
    expect(appStore.userData?.balance).toBe(42);
    expect(dialog.getSessionData()).toEqual(SESSION);
    expect(order).toEqual(['mcp', 'start loop-1', 'start mic-1']);
    expect(local.startOptions).toEqual([
      ['loop-1', useLocal, { token: 'iam-token', languages: ['ru-RU'] }],
      ['mic-1', useLocal, { token: 'iam-token', languages: ['ru-RU'] }],
    ]);
    expect(dialog.isRoleDeviceEnabled('speaker')).toBe(true);
    expect(dialog.getRoleAudioSessionID('microphone')).toBe('rec-mic-1');

    local.say('rec-mic-1', 'Добрый день.');
    local.say('rec-loop-1', 'Здравствуйте.');
    expect(transcript.getMessages().map((m) => [m.role, m.message])).toEqual([
      ['microphone', 'Добрый день.'],
      ['speaker', 'Здравствуйте.'],
    ]);
  });

  it('a template without speaker roles opens without recognition sessions', async () => {
    dialog.setCurrentTemplate({ ...interview, id: 2, roles: { notes: { type: 'text', name: 'Заметки' } } });
    await open();
    expect(local.log).toEqual([]);
    expect(local.audioGetDevices).not.toHaveBeenCalled();
  });

  it('a role without any device of its kind: no session is asked for', async () => {
    local.devices.LOOPBACK = [];
    expect(await chat.startChatSession()).toBe(false);
    expect(requests).toEqual([]);
  });

  it.each<[string, Reply, boolean]>([
    ['status 402: the balance notice', [402, { error: 'payment required' }], true],
    ['the message in an error answer: the balance notice', [400, { message: 'Недостаточно средств' }], true],
    ['the message in an answer without a session: the balance notice', [200, { message: 'Недостаточно средств' }], true],
    ['another server error: no notice', [500, { message: 'Internal error' }], false],
  ])('the service refuses (%s), no conversation', async (_title, reply, notice) => {
    routes['POST /session/'] = () => reply;
    expect(await chat.startChatSession()).toBe(false);
    expect(appStore.informer.show).toBe(notice);
    if (notice) expect(appStore.informer).toMatchObject({ severity: 'error', msg: 'Недостаточно средств. Пожалуйста, пополните баланс.' });
    expect(dialog.getSessionData()).toBeNull();
    expect(local.log).toEqual([]);
  });

  it('an answer without a session id ends the attempt quietly', async () => {
    routes['POST /session/'] = () => [200, { balance: 3 }];
    expect(await chat.startChatSession()).toBe(false);
    expect(appStore.informer.show).toBe(false);
    expect(sent('DELETE', '/session/s1/active')).toEqual([]);
  });

  it.each<[string, (device: string) => SessionReply | Error]>([
    ['an empty session id', (device) => ({ sessionId: device === 'mic-1' ? '  ' : `rec-${device}` })],
    ['a start time-out', (device) => (device === 'mic-1' ? new Error('request timeout') : { sessionId: `rec-${device}` })],
  ])('a recognition start failing part-way (%s): what started is stopped and the service session closed', async (_title, startReply) => {
    local.startReply = startReply;
    const stopMcp = vi.spyOn(chat, 'stopMcpIfRunning');
    expect(await chat.startChatSession()).toBe(false);
    expect(local.log).toEqual(['start loop-1', 'start mic-1', 'stop rec-loop-1']);
    expect(local.callbacks.size).toBe(0);
    expect(stopMcp).toHaveBeenCalledOnce();
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(1);
    expect(dialog.getSessionData()).toBeNull();
    expect(dialog.getRoleAudioSessionID('speaker')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent('PATCH', '/session/s1/active')).toEqual([]);
  });
});

describe('ChatService recognition of one role', () => {
  it.each<[string, () => void]>([
    ['the local service is not connected', () => (local.connected = false)],
    ['the session data is gone', () => dialog.clearSessionData()],
  ])('a start fails when %s', async (_title, arrange) => {
    await open();
    await chat.toggleRoleDevice('microphone');
    arrange();
    local.log.length = 0;
    expect(await chat.startRecognitionSession('microphone')).toBe(false);
    expect(local.log).toEqual([]);
  });

  it('stopping drops the subscription and resolves to the id; a role without a session resolves to nothing', async () => {
    expect(await chat.stopRecognitionSession('speaker')).toBeUndefined();
    expect(local.log).toEqual([]);
    await open();
    expect(await chat.stopRecognitionSession('speaker')).toBe('rec-loop-1');
    expect(local.callbacks.has('rec-loop-1')).toBe(false);
    expect(dialog.getRoleAudioSessionID('speaker')).toBe('rec-loop-1');
  });
});

describe('ChatService device toggles', () => {
  it('per role: a stopped role is marked disabled, "all enabled" follows only when every role agrees', async () => {
    await open();
    expect(await chat.toggleRoleDevice('speaker')).toBe(true);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isAllDevicesEnabled()]).toEqual([false, true]);
    expect(await chat.toggleRoleDevice('microphone')).toBe(true);
    expect(dialog.isAllDevicesEnabled()).toBe(false);
    expect(await chat.toggleRoleDevice('speaker')).toBe(true);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isAllDevicesEnabled()]).toEqual([true, false]);
    expect(await chat.toggleRoleDevice('microphone')).toBe(true);
    expect(dialog.isAllDevicesEnabled()).toBe(true);
    expect(local.log.slice(2)).toEqual(['stop rec-loop-1', 'stop rec-mic-1', 'start loop-1', 'start mic-1']);
  });

  it('per role: a failed stop changes nothing', async () => {
    await open();
    local.failingStops.add('rec-mic-1');
    expect(await chat.toggleRoleDevice('microphone')).toBe(false);
    expect(dialog.isRoleDeviceEnabled('microphone')).toBe(true);
  });

  it('"Включить все" with one role running and one stopped starts only the stopped one', async () => {
    await open();
    await chat.toggleRoleDevice('speaker');
    dialog.setAllDevicesStatus(false);
    local.log.length = 0;
    expect(await chat.toggleAllDevices()).toBe(true);
    expect(local.log).toEqual(['start loop-1']);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isRoleDeviceEnabled('microphone'), dialog.isAllDevicesEnabled()]).toEqual([true, true, true]);
  });

  it('"Выключить все" stops every role that has a session; a failed stop leaves the flags alone', async () => {
    await open();
    expect(await chat.toggleAllDevices()).toBe(true);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isRoleDeviceEnabled('microphone'), dialog.isAllDevicesEnabled()]).toEqual([false, false, false]);

    await chat.toggleAllDevices();
    local.failingStops.add('rec-loop-1');
    local.log.length = 0;
    expect(await chat.toggleAllDevices()).toBe(false);
    expect(local.log).toEqual(['stop rec-loop-1', 'stop rec-mic-1']);
    expect(dialog.isAllDevicesEnabled()).toBe(true);
  });
});

describe('ChatService keep-alive', () => {
  it.each<[string, Reply, number, boolean]>([
    ['a balance updates it', [200, { currentBalance: 17 }], 17, false],
    ['a balance of 0 ends the sessions', [200, { currentBalance: 0 }], 0, true],
    ['an answer without a balance changes nothing', [200, { status: 'ok' }], 42, false],
    ['a failed request is ignored', [500, {}], 42, false],
  ])('%s', async (_title, reply, balance, ended) => {
    routes['PATCH /session/s1/active'] = () => reply;
    routes['DELETE /session/s1/active'] = () => [200, { inactive: true }];
    await open();
    await vi.advanceTimersByTimeAsync(49_999);
    expect(sent('PATCH', '/session/s1/active')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent('PATCH', '/session/s1/active')).toHaveLength(1);
    expect(appStore.userData?.balance).toBe(balance);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(ended ? 1 : 0);
    expect(dialog.getSessionData() === null).toBe(ended);
    await vi.advanceTimersByTimeAsync(50_000);
    expect(sent('PATCH', '/session/s1/active')).toHaveLength(ended ? 1 : 2);
  });
});

describe('ChatService closing a conversation', () => {
  it('stops MCP and every role, resets the conversation stores and the keep-alive, then closes the service session', async () => {
    const stopMcp = vi.spyOn(chat, 'stopMcpIfRunning').mockRejectedValue(new Error('gone'));
    await open();
    local.say('rec-mic-1', 'фраза');
    assistant.createEmptyResponse('a1');
    local.failingStops.add('rec-loop-1');

    expect(await chat.endChatSession()).toBe(true);
    expect(stopMcp).toHaveBeenCalledOnce();
    expect(local.log.slice(2).sort()).toEqual(['stop rec-loop-1', 'stop rec-mic-1']);
    expect(dialog.getSessionData()).toBeNull();
    expect(Object.fromEntries(dialog.getTemplateRolesList())).toEqual({
      speaker: { roleName: 'Собеседник', audioDeviceID: 'loop-1' },
      microphone: { roleName: 'Я', audioDeviceID: 'mic-1' },
    });
    expect(transcript.getMessages()).toEqual([]);
    expect(assistant.getAssistantResponses()).toEqual([]);
    expect(appStore.userData?.balance).toBe(39);
    await vi.advanceTimersByTimeAsync(100_000);
    expect(sent('PATCH', '/session/s1/active')).toEqual([]);
  });

  it.each<[string, (n: number) => Reply, number, number]>([
    ['confirmed at once', () => [200, { inactive: true, currentBalance: 30 }], 1, 30],
    ['confirmed on the third answer', (n) => [200, { inactive: n === 3, currentBalance: 30 + n }], 3, 33],
    ['never confirmed: 11 requests, the balance of the last', (n) => [200, { currentBalance: 30 + n }], 11, 41],
  ])('DELETE %s', async (_title, reply, count, balance) => {
    routes['DELETE /session/s1/active'] = reply;
    await open();
    expect(await chat.endChatSession()).toBe(true);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(count);
    expect(appStore.userData?.balance).toBe(balance);
  });

  it('a failing DELETE resolves to false, logged, after the local clean-up', async () => {
    routes['DELETE /session/s1/active'] = () => [500, {}];
    await open();
    expect(await chat.endChatSession()).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to end chat session:', expect.anything());
    expect(dialog.getSessionData()).toBeNull();
  });

  it('the end button after a zero-balance end only tidies up: no second DELETE', async () => {
    routes['PATCH /session/s1/active'] = () => [200, { currentBalance: 0 }];
    await open();
    await vi.advanceTimersByTimeAsync(50_000);
    expect(await chat.endChatSession()).toBe(true);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(1);
  });
});

describe('ChatService in the container', () => {
  it('is wired to the transcript: a manual send reaches sendScriptToAssistant', () => {
    const container = createContainer();
    const wired = container.get<ChatService>(TYPES.ChatService);
    const send = vi.spyOn(wired, 'sendScriptToAssistant');
    const store = container.get<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore);
    store.sendAll('вопрос', 'microphone');
    expect(send).toHaveBeenCalledWith([expect.objectContaining({ role: 'microphone', message: 'вопрос' })]);
    expect(container.get(TYPES.DialogStore)).toBe(container.get(TYPES.DialogStore));
  });
});
