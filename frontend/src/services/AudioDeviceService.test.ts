import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AudioDevice } from '../local/protocol';
import { DialogStore } from '../stores/DialogStore';
import { FakeLocalServer, interview } from '../test/conversationRig';
import { AudioDeviceService } from './AudioDeviceService';
import type { LocalServerService } from './LocalServerService';

const device = (deviceId: string, type: AudioDevice['type'], isDefault = false): AudioDevice => ({ deviceId, name: deviceId, type, default: isDefault });

let local: FakeLocalServer;
let dialog: DialogStore;
let service: AudioDeviceService;

beforeEach(() => {
  for (const method of ['log', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
  local = new FakeLocalServer();
  local.devices = { INPUT: [device('mic-1', 'INPUT'), device('mic-2', 'INPUT', true)], LOOPBACK: [device('loop-1', 'LOOPBACK', true)] };
  dialog = new DialogStore();
  dialog.setCurrentTemplate(interview);
  service = new AudioDeviceService(local as unknown as LocalServerService, dialog);
});

/** Role key → [device id, follows the default]. */
const choices = () => Object.fromEntries([...dialog.getTemplateRolesList().keys()].map((key) => [key, [dialog.getRoleAudioDeviceID(key), dialog.isRoleFollowingDefault(key)]]));

describe('AudioDeviceService bringing the roles up to date', () => {
  it.each<[string, () => void, Record<string, [string | undefined, boolean]>]>([
    ['roles without a device follow the default of their kind', () => {}, { speaker: ['loop-1', true], microphone: ['mic-2', true] }],
    ['a present device is kept', () => dialog.setRoleAudioDeviceID('microphone', 'mic-1'), { speaker: ['loop-1', true], microphone: ['mic-1', false] }],
    ['a device that is gone: the default, followed', () => dialog.setRoleAudioDeviceID('microphone', 'mic-9'), { speaker: ['loop-1', true], microphone: ['mic-2', true] }],
    [
      'in a conversation a device that is gone is kept: the session waits for it',
      () => {
        dialog.setRoleAudioDeviceID('microphone', 'mic-9');
        dialog.setSessionData({ sessionId: 's1' });
      },
      { speaker: ['loop-1', true], microphone: ['mic-9', false] },
    ],
    ['a role that follows takes the current default', () => dialog.setRoleDefaultDevice('microphone', 'mic-1'), { speaker: ['loop-1', true], microphone: ['mic-2', true] }],
    [
      'the default not to be had: the device the list marks default',
      () => local.audioGetDefaultDevice.mockRejectedValue({ message: 'request timeout' }),
      { speaker: ['loop-1', true], microphone: ['mic-2', true] },
    ],
    [
      'no default known at all: the first device of the kind, followed',
      () => {
        local.audioGetDefaultDevice.mockRejectedValue({ message: 'request timeout' });
        local.devices.INPUT = [device('mic-1', 'INPUT'), device('mic-2', 'INPUT')];
      },
      { speaker: ['loop-1', true], microphone: ['mic-1', true] },
    ],
  ])('%s', async (_title, arrange, expected) => {
    arrange();
    await service.refresh();
    expect(choices()).toEqual(expected);
  });

  it('of two refreshes under way, the later one decides', async () => {
    let answerFirst: (reply: { devices: AudioDevice[] }) => void = () => {};
    local.audioGetDevices.mockImplementationOnce(() => new Promise((resolve) => (answerFirst = resolve)));
    const first = service.refresh();
    await service.refresh();
    answerFirst({ devices: [device('mic-old', 'INPUT')] });
    await first;
    expect(dialog.audioDevices.map((d) => d.deviceId)).toEqual(['mic-1', 'mic-2', 'loop-1']);
  });

  it('refreshes when the local service tells that the devices changed', async () => {
    await service.refresh();
    local.devices.LOOPBACK = [device('loop-1', 'LOOPBACK'), device('loop-2', 'LOOPBACK', true)];
    const refresh = vi.spyOn(service, 'refresh');
    local.devicesChanged();
    expect(refresh).toHaveBeenCalledTimes(1);
    await refresh.mock.results[0]!.value;
    expect(choices().speaker).toEqual(['loop-2', true]);
  });
});
