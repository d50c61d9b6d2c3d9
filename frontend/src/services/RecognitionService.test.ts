import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { reaction } from 'mobx';
import { createContainer } from '../di/container';
import { TYPES } from '../di/types';
import type { AudioDevice, DeviceType, RecognitionHealth } from '../local/protocol';
import type { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../stores/DialogStore';
import type { RoleRecognitionStatus } from '../stores/RecognitionStatusStore';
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
