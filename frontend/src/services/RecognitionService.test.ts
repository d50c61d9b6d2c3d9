import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { reaction } from 'mobx';
import { createContainer } from '../di/container';
import { TYPES } from '../di/types';
import type { AudioDevice, DeviceType, RecognitionHealth, RecognitionOptions } from '../local/protocol';
import type { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../stores/DialogStore';
import type { RoleRecognitionStatus } from '../stores/RecognitionStatusStore';
import type { TemplateRole } from '../templates/types';
import { createConversationRig, interview, type ConversationRig, type FakeLocalServer } from '../test/conversationRig';
import type { AssistantService } from './AssistantService';
import type { ConversationService } from './ConversationService';
import type { RecognitionService } from './RecognitionService';

let rig: ConversationRig;
let local: FakeLocalServer;
let dialog: DialogStore;
let transcript: AudioSessionMessagesStore;
let assistantService: AssistantService;
let recognition: RecognitionService;
let conversation: ConversationService;

beforeEach(() => {
  rig = createConversationRig();
  ({ local, dialog, transcript, assistantService, recognition, conversation } = rig);
});

afterEach(() => rig.dispose());

async function open(): Promise<void> {
  expect(await conversation.startChatSession()).toBe(true);
}

describe('RecognitionService device check', () => {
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
    expect(await recognition.validateAndInitializeAudioDevice(roleKey)).toBe(ok);
    expect(local.audioGetDevices).toHaveBeenCalledWith(type);
    expect(dialog.getRoleAudioDeviceID(roleKey)).toBe(device);
  });
});

describe('RecognitionService capture options', () => {
  const other: TemplateRole = { type: 'speaker', name: 'Собеседник' };
  const me: TemplateRole = { type: 'microphone', name: 'Я' };
  const coach: TemplateRole = { type: 'microphone', name: 'Наставник' };
  const devices: Record<string, string> = { speaker: 'loop-1', microphone: 'mic-1', coach: 'mic-2' };

  it.each<[string, { echo: boolean; roles: Record<string, TemplateRole>; following?: string[] }, Record<string, RecognitionOptions>]>([
    [
      'both on their devices: the microphone is cleaned against the loopback',
      { echo: true, roles: { speaker: other, microphone: me } },
      { 'loop-1': { levels: true }, 'mic-1': { levels: true, echoReference: 'loop-1' } },
    ],
    [
      'the loopback follows the default: so does the echo reference',
      { echo: true, roles: { speaker: other, microphone: me }, following: ['speaker'] },
      { 'loop-1': { levels: true, followDefault: true }, 'mic-1': { levels: true, echoReference: 'loop-1', echoReferenceFollowsDefault: true } },
    ],
    [
      'the microphone follows the default',
      { echo: true, roles: { speaker: other, microphone: me }, following: ['microphone'] },
      { 'loop-1': { levels: true }, 'mic-1': { levels: true, followDefault: true, echoReference: 'loop-1' } },
    ],
    [
      'the setting is off: no echo suppression, following goes on',
      { echo: false, roles: { speaker: other, microphone: me }, following: ['speaker', 'microphone'] },
      { 'loop-1': { levels: true, followDefault: true }, 'mic-1': { levels: true, followDefault: true } },
    ],
    [
      'one of two microphone roles opts out in the template',
      { echo: true, roles: { speaker: other, microphone: { ...me, echoSuppression: false }, coach } },
      { 'loop-1': { levels: true }, 'mic-1': { levels: true }, 'mic-2': { levels: true, echoReference: 'loop-1' } },
    ],
    [
      'a role that opts in changes nothing beside the setting off',
      { echo: false, roles: { speaker: other, microphone: { ...me, echoSuppression: true } } },
      { 'loop-1': { levels: true }, 'mic-1': { levels: true } },
    ],
    [
      'no loopback role: nothing to clean against',
      { echo: true, roles: { microphone: me, coach } },
      { 'mic-1': { levels: true }, 'mic-2': { levels: true } },
    ],
  ])('%s', async (_title, { echo, roles, following = [] }, expected) => {
    rig.settings.setEchoSuppression(echo);
    dialog.setCurrentTemplate({ ...interview, id: 9, roles });
    for (const key of Object.keys(roles)) {
      if (following.includes(key)) dialog.setRoleDefaultDevice(key, devices[key]);
      else dialog.setRoleAudioDeviceID(key, devices[key]);
    }
    await open();
    const started = local.startOptions.map(([device, , { token, languages, ...options }]) => {
      expect([token, languages]).toEqual(['iam-token', ['ru-RU']]);
      return [device, options];
    });
    expect(Object.fromEntries(started)).toEqual(expected);
  });

  it('a role restarted in the conversation starts with the same options', async () => {
    dialog.setRoleDefaultDevice('speaker', 'loop-1');
    await open();
    await recognition.toggleRoleDevice('microphone');
    await recognition.toggleRoleDevice('microphone');
    expect(local.startOptions.slice(1).map(([device, , options]) => [device, options.echoReference, options.echoReferenceFollowsDefault])).toEqual([
      ['mic-1', 'loop-1', true],
      ['mic-1', 'loop-1', true],
    ]);
  });
});

describe('RecognitionService device check of a role that follows the default', () => {
  it('a last known default that is gone gives way to the device marked default, and the role goes on following', async () => {
    local.devices.INPUT = [
      { deviceId: 'mic-1', name: 'Встроенный', type: 'INPUT', default: false },
      { deviceId: 'mic-3', name: 'Гарнитура', type: 'INPUT', default: true },
    ];
    dialog.setRoleDefaultDevice('microphone', 'mic-2');
    expect(await recognition.checkRoleDevice('microphone')).toBe('ok');
    expect([dialog.getRoleAudioDeviceID('microphone'), dialog.isRoleFollowingDefault('microphone')]).toEqual(['mic-3', true]);
  });
});

describe('RecognitionService recognition of one role', () => {
  it.each<[string, () => void]>([
    ['the local service is not connected', () => (local.connected = false)],
    ['the session data is gone', () => dialog.clearSessionData()],
  ])('a start fails when %s', async (_title, arrange) => {
    await open();
    await recognition.toggleRoleDevice('microphone');
    arrange();
    local.log.length = 0;
    expect(await recognition.startRecognitionSession('microphone')).toBe(false);
    expect(local.log).toEqual([]);
  });

  it('stopping drops the subscription and resolves to the id; a role without a session resolves to nothing', async () => {
    expect(await recognition.stopRecognitionSession('speaker')).toBeUndefined();
    expect(local.log).toEqual([]);
    await open();
    expect(await recognition.stopRecognitionSession('speaker')).toBe('rec-loop-1');
    expect(local.callbacks.has('rec-loop-1')).toBe(false);
    expect(dialog.getRoleAudioSessionID('speaker')).toBe('rec-loop-1');
  });
});

describe('RecognitionService device toggles', () => {
  it('per role: a stopped role is marked disabled, "all enabled" follows only when every role agrees', async () => {
    await open();
    expect(await recognition.toggleRoleDevice('speaker')).toBe(true);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isAllDevicesEnabled()]).toEqual([false, true]);
    expect(await recognition.toggleRoleDevice('microphone')).toBe(true);
    expect(dialog.isAllDevicesEnabled()).toBe(false);
    expect(await recognition.toggleRoleDevice('speaker')).toBe(true);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isAllDevicesEnabled()]).toEqual([true, false]);
    expect(await recognition.toggleRoleDevice('microphone')).toBe(true);
    expect(dialog.isAllDevicesEnabled()).toBe(true);
    expect(local.log.slice(2)).toEqual(['stop rec-loop-1', 'stop rec-mic-1', 'start loop-1', 'start mic-1']);
  });

  it('per role: a failed stop changes nothing', async () => {
    await open();
    local.failingStops.add('rec-mic-1');
    expect(await recognition.toggleRoleDevice('microphone')).toBe(false);
    expect(dialog.isRoleDeviceEnabled('microphone')).toBe(true);
  });

  it('"Включить все" with one role running and one stopped starts only the stopped one', async () => {
    await open();
    await recognition.toggleRoleDevice('speaker');
    dialog.setAllDevicesStatus(false);
    local.log.length = 0;
    expect(await recognition.toggleAllDevices()).toBe(true);
    expect(local.log).toEqual(['start loop-1']);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isRoleDeviceEnabled('microphone'), dialog.isAllDevicesEnabled()]).toEqual([true, true, true]);
  });

  it('"Выключить все" stops every role that has a session; a failed stop leaves the flags alone', async () => {
    await open();
    expect(await recognition.toggleAllDevices()).toBe(true);
    expect([dialog.isRoleDeviceEnabled('speaker'), dialog.isRoleDeviceEnabled('microphone'), dialog.isAllDevicesEnabled()]).toEqual([false, false, false]);

    await recognition.toggleAllDevices();
    local.failingStops.add('rec-loop-1');
    local.log.length = 0;
    expect(await recognition.toggleAllDevices()).toBe(false);
    expect(local.log).toEqual(['stop rec-loop-1', 'stop rec-mic-1']);
    expect(dialog.isAllDevicesEnabled()).toBe(true);
  });
});

describe('RecognitionService health of each role', () => {
  /** The notices shown, in order, as "severity: text". */
  function watchNotices(): string[] {
    const shown: string[] = [];
    const stop = reaction(
      () => rig.appStore.informer,
      (informer) => informer.show && shown.push(`${informer.severity}: ${informer.msg}`),
    );
    onTestFinished(stop);
    return shown;
  }
  const statuses = () => ({ speaker: rig.status.statusOf('speaker'), microphone: rig.status.statusOf('microphone') });
  const working: RoleRecognitionStatus = { state: 'working' };
  const failed = (reason: string): RoleRecognitionStatus => ({ state: 'failed', reason });

  it('a failure episode is announced when it begins and when it ends, whatever comes between', async () => {
    const shown = watchNotices();
    await open();
    const steps: Array<[RecognitionHealth, string | null, ReturnType<typeof statuses>]> = [
      [{ state: 'failed', sessionId: 'rec-mic-1', reason: 'Нет связи с сервером распознавания' }, 'error: Распознавание «Я»: Нет связи с сервером распознавания', { speaker: working, microphone: failed('Нет связи с сервером распознавания') }],
      [{ state: 'failed', sessionId: 'rec-mic-1', reason: 'Нет связи с сервером распознавания' }, null, { speaker: working, microphone: failed('Нет связи с сервером распознавания') }],
      [{ state: 'failed', sessionId: 'rec-mic-1', reason: 'Устройство отключено' }, null, { speaker: working, microphone: failed('Устройство отключено') }],
      [{ state: 'failed', sessionId: 'rec-loop-1', reason: 'Устройство отключено' }, 'error: Распознавание «Собеседник»: Устройство отключено', { speaker: failed('Устройство отключено'), microphone: failed('Устройство отключено') }],
      [{ state: 'working', sessionId: 'rec-mic-1' }, 'success: Распознавание «Я» снова работает', { speaker: failed('Устройство отключено'), microphone: working }],
      [{ state: 'working', sessionId: 'rec-mic-1' }, null, { speaker: failed('Устройство отключено'), microphone: working }],
      [{ state: 'failed', sessionId: 'rec-mic-1', reason: 'Устройство отключено' }, 'error: Распознавание «Я»: Устройство отключено', { speaker: failed('Устройство отключено'), microphone: failed('Устройство отключено') }],
      [{ state: 'failed', reason: 'Служба распознавания остановилась' }, 'error: Ошибка распознавания речи: Служба распознавания остановилась', { speaker: failed('Устройство отключено'), microphone: failed('Устройство отключено') }],
      [{ state: 'failed', reason: 'Служба распознавания остановилась' }, null, { speaker: failed('Устройство отключено'), microphone: failed('Устройство отключено') }],
      [{ state: 'failed', sessionId: 'rec-unknown', reason: 'чужая сессия' }, null, { speaker: failed('Устройство отключено'), microphone: failed('Устройство отключено') }],
    ];
    steps.forEach(([event, notice, after], i) => {
      const before = shown.length;
      local.health(event);
      expect([i, shown.slice(before)]).toEqual([i, notice ? [notice] : []]);
      expect([i, statuses()]).toEqual([i, after]);
    });

    await conversation.endChatSession();
    expect(statuses()).toEqual({ speaker: working, microphone: working });
    expect(rig.status.unattributedFailure).toBeNull();
  });

  it('a stopped role forgets its failure and ignores late reports of its old session; a restart begins afresh', async () => {
    const shown = watchNotices();
    await open();
    local.health({ state: 'failed', sessionId: 'rec-mic-1', reason: 'Устройство отключено' });
    await recognition.toggleRoleDevice('microphone');
    expect(rig.status.statusOf('microphone')).toEqual(working);
    local.health({ state: 'failed', sessionId: 'rec-mic-1', reason: 'Устройство отключено' });
    expect(rig.status.statusOf('microphone')).toEqual(working);

    local.startReply = (device) => ({ sessionId: `rec2-${device}` });
    await recognition.toggleRoleDevice('microphone');
    local.health({ state: 'failed', sessionId: 'rec2-mic-1', reason: 'Устройство отключено' });
    expect(rig.status.statusOf('microphone')).toEqual(failed('Устройство отключено'));
    expect(shown).toEqual(['error: Распознавание «Я»: Устройство отключено', 'error: Распознавание «Я»: Устройство отключено']);
  });

  it('a role that cannot be switched back on says why', async () => {
    await open();
    await recognition.toggleRoleDevice('speaker');
    local.startReply = () => {
      throw { message: 'start_session_error', description: 'устройство недоступно' };
    };
    expect(await recognition.toggleRoleDevice('speaker')).toBe(false);
    expect(rig.appStore.informer).toMatchObject({ show: true, severity: 'error', msg: 'Не удалось запустить распознавание для роли «Собеседник»: устройство недоступно' });
  });
});

describe('RecognitionService levels of each role', () => {
  /** `seconds` of reports five times a second, each session at its level. */
  function hear(seconds: number, levels: Record<string, number>): void {
    for (let tick = 0; tick < seconds * 5; tick += 1) {
      vi.advanceTimersByTime(200);
      for (const [sessionId, level] of Object.entries(levels)) local.level(sessionId, level);
    }
  }
  const levels = () => [rig.status.levelOf('speaker'), rig.status.levelOf('microphone')];

  it('keeps the latest level of each running role; reports of a stopped or unknown session are dropped', async () => {
    await open();
    local.level('rec-loop-1', -23.4);
    local.level('rec-mic-1', -61);
    local.level('rec-mic-1', -40.2);
    local.level('rec-other', -10);
    expect(levels()).toEqual([-23.4, -40.2]);
    await recognition.toggleRoleDevice('speaker');
    local.level('rec-loop-1', -5);
    expect(levels()).toEqual([undefined, -40.2]);
    await conversation.endChatSession();
    expect(levels()).toEqual([undefined, undefined]);
  });

  it('a role silent for 30 s while the other spoke is marked until it is heard again; both silent marks none', async () => {
    await open();
    const loud = -20;
    const quiet = -70;
    hear(10, { 'rec-loop-1': loud, 'rec-mic-1': loud });
    // Reports from the first quiet one on: the 151st comes 30 s after it.
    hear(30, { 'rec-loop-1': loud, 'rec-mic-1': quiet });
    expect(rig.status.silentRoles).toEqual([]);
    hear(0.2, { 'rec-loop-1': loud, 'rec-mic-1': quiet });
    expect(rig.status.silentRoles).toEqual(['microphone']);
    hear(0.2, { 'rec-mic-1': -49 });
    expect(rig.status.silentRoles).toEqual([]);

    // Nobody speaks: no role is to blame.
    hear(40, { 'rec-loop-1': quiet, 'rec-mic-1': quiet });
    expect(rig.status.silentRoles).toEqual([]);
    // The other side went quiet 40 s ago; the microphone speaks now: the hint comes at once.
    hear(0.2, { 'rec-loop-1': quiet, 'rec-mic-1': loud });
    expect(rig.status.silentRoles).toEqual(['speaker']);

    // A role stopped and started again begins afresh.
    await recognition.toggleRoleDevice('speaker');
    expect(rig.status.silentRoles).toEqual([]);
    await recognition.toggleRoleDevice('speaker');
    hear(20, { 'rec-loop-1': quiet, 'rec-mic-1': loud });
    expect(rig.status.silentRoles).toEqual([]);
  });
});

describe('RecognitionService passing phrases on', () => {
  it('a final of a role with auto-send goes to the assistant and leaves the transcript; others stay', async () => {
    const send = vi.spyOn(assistantService, 'sendScriptToAssistant').mockResolvedValue();
    await open();
    dialog.setRoleAutoSendStatus('microphone', true);
    local.say('rec-loop-1', 'Вопрос.');
    local.say('rec-mic-1', 'Ответ.');
    expect(send.mock.calls.map(([phrases]) => phrases.map((p) => [p.role, p.message]))).toEqual([[['microphone', 'Ответ.']]]);
    expect(transcript.getMessages().map((m) => [m.role, m.message])).toEqual([['speaker', 'Вопрос.']]);
  });

  it('an exchange that fails to start is logged, and the transcript goes on', async () => {
    vi.spyOn(assistantService, 'sendScriptToAssistant').mockRejectedValue(new Error('no template'));
    await open();
    dialog.setRoleAutoSendStatus('speaker', true);
    local.say('rec-loop-1', 'Вопрос.');
    await vi.advanceTimersByTimeAsync(0);
    expect(console.error).toHaveBeenCalledWith('Sending phrases to the assistant failed:', expect.any(Error));
    local.say('rec-mic-1', 'Ответ.');
    expect(transcript.getMessages().map((m) => m.message)).toEqual(['Ответ.']);
  });
});

describe('RecognitionService in the container', () => {
  it('is wired to the transcript: a manual send reaches sendScriptToAssistant', () => {
    const container = createContainer();
    const wired = container.get<AssistantService>(TYPES.AssistantService);
    const send = vi.spyOn(wired, 'sendScriptToAssistant');
    wired.sendTranscript('вопрос', 'microphone');
    expect(send).toHaveBeenCalledWith([expect.objectContaining({ role: 'microphone', message: 'вопрос' })]);
    expect(container.get<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore).inputText).toBe('');
    expect(container.get(TYPES.DialogStore)).toBe(container.get(TYPES.DialogStore));
    expect(container.get(TYPES.RecognitionService)).toBe(container.get(TYPES.RecognitionService));
  });
});
