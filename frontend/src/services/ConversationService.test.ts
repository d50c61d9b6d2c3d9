import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reaction } from 'mobx';
import type { AppStore } from '../stores/AppStore';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../stores/DialogStore';
import { createConversationRig, type ConversationRig, type FakeLocalServer, type Reply, interview, SESSION } from '../test/conversationRig';
import { installFakeNative } from '../test/fakeNative';
import { SEND_REFUSED_CONVERSATION_ENDED, type AssistantService } from './AssistantService';
import { MINUTES_RAN_OUT, type ConversationService } from './ConversationService';
import { ExportService } from './ExportService';
import { NotifierService } from './NotifierService';
import type { SessionReply } from '../local/protocol';

let rig: ConversationRig;
let local: FakeLocalServer;
let appStore: AppStore;
let dialog: DialogStore;
let transcript: AudioSessionMessagesStore;
let assistant: AssistantMessagesStore;
let assistantService: AssistantService;
let conversation: ConversationService;
let requests: ConversationRig['requests'];
let routes: ConversationRig['routes'];
let sent: ConversationRig['sent'];

beforeEach(() => {
  rig = createConversationRig();
  ({ local, appStore, dialog, transcript, assistant, assistantService, conversation, requests, routes, sent } = rig);
});

afterEach(() => rig.dispose());

async function open(): Promise<void> {
  expect(await conversation.startChatSession()).toBe(true);
}

describe('ConversationService opening a conversation', () => {
  it.each([
    [false, 'remote', false],
    [true, 'local', true],
  ])('own endpoint %s: session type "%s", each speaker role recognised on its device, results reach the transcript', async (own, type, useLocal) => {
    rig.ownEndpoint = own;
    const order: string[] = [];
    vi.spyOn(assistantService, 'startMcpIfConfigured').mockImplementation(async () => {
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
      ['loop-1', useLocal, { token: 'iam-token', languages: ['ru-RU'], levels: true }],
      ['mic-1', useLocal, { token: 'iam-token', languages: ['ru-RU'], levels: true, echoReference: 'loop-1' }],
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
    expect(await conversation.startChatSession()).toBe(false);
    expect(requests).toEqual([]);
  });

  const BALANCE = { severity: 'error', title: 'Сервер не открыл сессию', msg: 'Недостаточно средств. Пожалуйста, пополните баланс.' };
  it.each<[string, Reply, object]>([
    ['status 402: the balance notice', [402, { error: 'payment required' }], BALANCE],
    ['the message in an error answer: the balance notice', [400, { message: 'Недостаточно средств' }], BALANCE],
    ['the message in an answer without a session: the balance notice', [200, { message: 'Недостаточно средств' }], BALANCE],
    ['another server error: its message', [500, { message: 'Internal error' }], { severity: 'error', msg: 'Сервер не открыл сессию: Internal error' }],
    ['an error answer without a message: its status', [503, 'Service Unavailable'], { severity: 'error', msg: 'Сервер не открыл сессию: ответ с кодом 503' }],
    ['an answer without a session id: says so', [200, { balance: 3 }], { severity: 'error', msg: 'Сервер не открыл сессию: в ответе нет номера сессии' }],
  ])('the service refuses (%s), no conversation', async (_title, reply, notice) => {
    routes['POST /session/'] = () => reply;
    expect(await conversation.startChatSession()).toBe(false);
    expect(appStore.informer).toEqual({ show: true, ...notice });
    expect(dialog.getSessionData()).toBeNull();
    expect(local.log).toEqual([]);
    expect(sent('DELETE', '/session/s1/active')).toEqual([]);
  });

  it.each<[string, (device: string) => SessionReply | Error]>([
    ['an empty session id', (device) => ({ sessionId: device === 'mic-1' ? '  ' : `rec-${device}` })],
    ['a start time-out', (device) => (device === 'mic-1' ? new Error('request timeout') : { sessionId: `rec-${device}` })],
  ])('a recognition start failing part-way (%s): what started is stopped and the service session closed', async (_title, startReply) => {
    local.startReply = startReply;
    const stopMcp = vi.spyOn(assistantService, 'stopMcpIfRunning');
    expect(await conversation.startChatSession()).toBe(false);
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

describe('ConversationService asking about a template\'s tool servers', () => {
  const withTools = { ...interview, id: 3, mcpServers: { files: { command: 'npx', args: ['-y', 'files'], container: false } } };

  it.each([
    ['approved', true],
    ['declined', false],
  ])('asks before the service session opens, once (%s), and the conversation opens either way', async (_title, approve) => {
    dialog.setCurrentTemplate(withTools);
    const start = vi.spyOn(assistantService, 'startMcpIfConfigured');
    const opening = conversation.startChatSession();
    await vi.waitFor(() => expect(rig.approvals.pending).not.toBeNull());
    await vi.advanceTimersByTimeAsync(60_000);
    // No minutes run while the user reads the dialog.
    expect(sent('POST', '/session/')).toEqual([]);
    rig.approvals.answer(approve);
    expect(await opening).toBe(true);
    expect(sent('POST', '/session/')).toHaveLength(1);
    expect(start).toHaveBeenCalledOnce();
    expect(rig.approvals.pending).toBeNull();
    expect(JSON.parse(localStorage.getItem('mcpApprovals') ?? '[]')).toHaveLength(approve ? 1 : 0);
  });
});

describe('ConversationService saying why a conversation did not open', () => {
  const LOCAL_RECOGNIZER = { message: 'start_session_error', description: 'ошибка инициализации LocalRecognizer: no model files' };
  const noModels = { installed: [], available: [], download: null };
  const oneModel = {
    installed: [{ name: 'ru-small', title: 'Русская', language: 'ru', size: 1, sha256: 'x', origin: 'o', licence: 'l' }],
    available: [],
    download: null,
  };
  /** The microphone's start fails with `error`; the system-sound role starts. */
  const micFails = (error: unknown) => (device: string) => {
    if (device === 'mic-1') throw error;
    return { sessionId: `rec-${device}` };
  };

  it.each<[string, (rig: ConversationRig) => void, string, boolean]>([
    ['no device of its kind for a role', (r) => (r.local.devices.LOOPBACK = []), 'Не выбрано устройство для роли «Собеседник»', false],
    [
      'the device list cannot be had: no connection',
      (r) => {
        r.local.connected = false;
        r.local.devices.INPUT = Object.assign(new Error('connection_error'), { message: 'connection_error' });
      },
      'Нет связи с локальной службой Kelvoran — перезапустите программу',
      false,
    ],
    [
      'the connection is lost before the recognition starts',
      (r) => {
        r.local.audioGetDevices.mockImplementation(async (type) => {
          r.local.connected = false;
          return { devices: [{ deviceId: type === 'INPUT' ? 'mic-1' : 'loop-1', name: '', type: type! }] };
        });
      },
      'Нет связи с локальной службой Kelvoran — перезапустите программу',
      true,
    ],
    [
      'on-device recognition with no model installed',
      (r) => {
        r.local.startReply = micFails(LOCAL_RECOGNIZER);
        r.local.models = noModels;
      },
      'Распознавание на этом компьютере не запустилось: модель распознавания речи не установлена',
      true,
    ],
    [
      'on-device recognition with a model installed',
      (r) => {
        r.local.startReply = micFails(LOCAL_RECOGNIZER);
        r.local.models = oneModel;
      },
      'Распознавание на этом компьютере не запустилось: модель распознавания речи не загрузилась',
      true,
    ],
    [
      'on-device recognition, and the model list cannot be had',
      (r) => {
        r.local.startReply = micFails(LOCAL_RECOGNIZER);
        r.local.models = new Error('request timeout');
      },
      'Распознавание на этом компьютере не запустилось: модель распознавания речи не загрузилась',
      true,
    ],
    [
      'another refusal of the local service',
      (r) => (r.local.startReply = micFails({ message: 'start_session_error', description: 'устройство недоступно' })),
      'Не удалось запустить распознавание для роли «Я»: устройство недоступно',
      true,
    ],
    [
      'the start times out',
      (r) => (r.local.startReply = micFails({ message: 'request timeout', description: 'request timeout' })),
      'Не удалось запустить распознавание для роли «Я»: локальная служба не ответила вовремя',
      true,
    ],
    [
      'an empty session id',
      (r) => (r.local.startReply = (device) => ({ sessionId: device === 'mic-1' ? '' : `rec-${device}` })),
      'Не удалось запустить распознавание для роли «Я»: локальная служба не вернула номер сессии',
      true,
    ],
  ])('%s', async (_title, arrange, reason, sessionOpened) => {
    arrange(rig);
    expect(await conversation.startChatSession()).toBe(false);
    expect(appStore.informer).toEqual({ show: true, severity: 'error', msg: reason });
    expect(sent('POST', '/session/')).toHaveLength(sessionOpened ? 1 : 0);
    // The clean-up of a failed start: nothing left running, the service session closed.
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(sessionOpened ? 1 : 0);
    expect(local.callbacks.size).toBe(0);
    if (local.log.includes('start loop-1')) expect(local.log).toContain('stop rec-loop-1');
    expect(dialog.getSessionData()).toBeNull();
  });

  it('after a failure for want of a model, the model list is in the store for the start screen', async () => {
    local.startReply = micFails(LOCAL_RECOGNIZER);
    local.models = { ...noModels, available: [{ ...oneModel.installed[0], url: '/api/v1/models/ru-small.tar.bz2', source: 'service' }] };
    expect(await conversation.startChatSession()).toBe(false);
    expect(rig.models.hasInstalledModel).toBe(false);
    expect(rig.models.offer?.name).toBe('ru-small');
  });
});

describe('ConversationService keep-alive', () => {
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

describe('ConversationService keep-alive at 0 minutes, by session type', () => {
  const NO_FUNDS = { message: 'Недостаточно средств', currentBalance: 0 };
  it.each<[string, boolean, Reply, boolean]>([
    ['remote, a 200 with 0: ends', false, [200, { currentBalance: 0 }], true],
    ['remote, a 402 with 0: ends as a 200 with 0 does', false, [402, NO_FUNDS], true],
    ['remote, a 402 without a balance: no minutes, ends', false, [402, { message: 'Недостаточно средств' }], true],
    ['local (offline mode needs no minutes), a 200 with 0: goes on', true, [200, { currentBalance: 0 }], false],
    ['local, a 402 with 0: goes on', true, [402, NO_FUNDS], false],
  ])('%s', async (_title, own, reply, ended) => {
    rig.ownEndpoint = own;
    routes['PATCH /session/s1/active'] = () => reply;
    routes['DELETE /session/s1/active'] = () => [200, { inactive: true, currentBalance: 0 }];
    await open();
    // 70 s and more of conversation: two keep-alives answered with 0.
    await vi.advanceTimersByTimeAsync(100_000);
    expect(appStore.userData?.balance).toBe(0);
    expect(sent('PATCH', '/session/s1/active')).toHaveLength(ended ? 1 : 2);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(ended ? 1 : 0);
    expect(dialog.getSessionData() === null).toBe(ended);
    expect(dialog.endedForLackOfMinutes).toBe(ended);
    expect(appStore.informer.show ? appStore.informer.msg : null).toBe(ended ? MINUTES_RAN_OUT : null);
    expect(local.log.filter((line) => line.startsWith('stop'))).toHaveLength(ended ? 2 : 0);
    // Speech is still recognised while the conversation goes on.
    local.say('rec-mic-1', 'Ещё слышно.');
    expect(transcript.getMessages().map((m) => m.message)).toEqual(ended ? [] : ['Ещё слышно.']);
  });
});

describe('ConversationService ending a conversation for lack of minutes', () => {
  async function runOutOfMinutes() {
    routes['PATCH /session/s1/active'] = () => [402, { message: 'Недостаточно средств', currentBalance: 0 }];
    routes['DELETE /session/s1/active'] = () => [200, { inactive: true, currentBalance: 0 }];
    await open();
    local.say('rec-mic-1', 'Первая фраза.');
    local.say('rec-loop-1', 'Вопрос собеседника.');
    const id = assistant.newAnswerId();
    assistant.createEmptyResponse(id);
    assistant.recordExchange(id, [{ role: 'speaker', message: 'Что такое SLA?' }]);
    assistant.updateResponseById(id, 'Соглашение об уровне сервиса.');
    // Every notice shown from here on.
    const notices: string[] = [];
    reaction(() => appStore.informer, (informer) => notices.push(informer.msg));
    await vi.advanceTimersByTimeAsync(50_000);
    return notices;
  }

  it('tells the user once and keeps the transcript and the answers, readable and exported', async () => {
    const notices = await runOutOfMinutes();
    await vi.advanceTimersByTimeAsync(150_000);
    expect(notices).toEqual([MINUTES_RAN_OUT]);
    expect(transcript.getMessages().map((m) => m.message)).toEqual(['Первая фраза.', 'Вопрос собеседника.']);
    expect(assistant.getAssistantResponses().map((a) => a.content)).toEqual(['Соглашение об уровне сервиса.']);

    window.__kelvoranNative = { post: () => {} };
    const saved: string[] = [];
    installFakeNative().handle('main.App.SaveTextFile', (_name: string, text: string) => (saved.push(text), '/tmp/x.md'));
    try {
      await new ExportService(dialog, assistant, transcript, new NotifierService(appStore)).exportConversation();
    } finally {
      delete window.__kelvoranNative;
    }
    expect(saved).toHaveLength(1);
    for (const said of ['Что такое SLA?', 'Соглашение об уровне сервиса.', 'Первая фраза.', 'Вопрос собеседника.']) expect(saved[0]).toContain(said);
  });

  it.each<[string, () => void]>([
    ['the send button', () => assistantService.sendTranscript('напечатано', 'microphone')],
    ['an auto-send', () => assistantService.sendPhrases(transcript.getMessages().slice(0, 1))],
  ])('%s after the end sends nothing, says so in Russian and keeps the phrases', async (_title, send) => {
    await runOutOfMinutes();
    const before = requests.length;
    send();
    await vi.advanceTimersByTimeAsync(0);
    expect(appStore.informer).toEqual({ show: true, severity: 'error', msg: SEND_REFUSED_CONVERSATION_ENDED });
    expect(requests.slice(before)).toEqual([]);
    expect(assistant.getAssistantResponses()).toHaveLength(1);
    expect(transcript.getMessages().map((m) => m.message)).toEqual(['Первая фраза.', 'Вопрос собеседника.']);
  });

  it('the end button then clears the screen, and the next conversation starts afresh', async () => {
    await runOutOfMinutes();
    expect(await conversation.endChatSession()).toBe(true);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(1);
    expect(transcript.getMessages()).toEqual([]);
    expect(assistant.getAssistantResponses()).toEqual([]);
    expect(dialog.endedForLackOfMinutes).toBe(false);
    routes['PATCH /session/s1/active'] = () => [200, { currentBalance: 30 }];
    await open();
    expect(dialog.endedForLackOfMinutes).toBe(false);
  });
});

describe('ConversationService closing a conversation', () => {
  it('stops MCP and every role, resets the conversation stores and the keep-alive, then closes the service session', async () => {
    const stopMcp = vi.spyOn(assistantService, 'stopMcpIfRunning').mockRejectedValue(new Error('gone'));
    await open();
    local.say('rec-mic-1', 'фраза');
    assistant.createEmptyResponse('a1');
    local.failingStops.add('rec-loop-1');

    expect(await conversation.endChatSession()).toBe(true);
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
    expect(await conversation.endChatSession()).toBe(true);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(count);
    expect(appStore.userData?.balance).toBe(balance);
  });

  it('a failing DELETE resolves to false, logged, after the local clean-up', async () => {
    routes['DELETE /session/s1/active'] = () => [500, {}];
    await open();
    expect(await conversation.endChatSession()).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to end chat session:', expect.anything());
    expect(dialog.getSessionData()).toBeNull();
  });

  it('the end button after a zero-balance end only tidies up: no second DELETE', async () => {
    routes['PATCH /session/s1/active'] = () => [200, { currentBalance: 0 }];
    await open();
    await vi.advanceTimersByTimeAsync(50_000);
    expect(await conversation.endChatSession()).toBe(true);
    expect(sent('DELETE', '/session/s1/active')).toHaveLength(1);
  });
});
