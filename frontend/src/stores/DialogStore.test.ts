import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { autorun } from 'mobx';
import type { Template } from '../templates/types';
import { DialogStore, type RoleSessionEntry } from './DialogStore';

function template(id: number, extra: Partial<Template> = {}): Template {
  return { id, code: `t${id}`, title: `T${id}`, description: '', system: `sys ${id}`, template: '{message}', ...extra };
}

const interview = template(1, {
  roles: {
    speaker: { type: 'speaker', name: 'Собеседник' },
    note: { type: 'text', name: 'Заметки' },
    microphone: { type: 'microphone', name: 'Я' },
  },
});
const lecture = template(2, { roles: { host: { type: 'speaker', name: 'Лектор' } } });

const roles = (store: DialogStore) => Object.fromEntries(store.getTemplateRolesList());

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('DialogStore templates', () => {
  it('setTemplates selects the first entry; an empty list selects none', () => {
    const store = new DialogStore();
    store.setTemplates([interview, lecture]);
    expect(store.getCurrentTemplate()).toEqual(interview);
    expect(store.getCurrentTemplateInitialSystem()).toBe('sys 1');
    expect(store.getCurrentTemplateInitialTemplate()).toBe('{message}');
    store.setTemplates([]);
    expect(store.getCurrentTemplate()).toBeNull();
  });

  it('the selected template is a working copy: new texts never reach the list entry', () => {
    const store = new DialogStore();
    store.setTemplates([interview]);
    store.setCurrentTemplateTexts('changed', 'changed {message}');
    expect(store.getCurrentTemplate()).toMatchObject({ system: 'changed', template: 'changed {message}' });
    expect(store.templates[0].system).toBe('sys 1');
    expect(interview.system).toBe('sys 1');
    expect(store.getCurrentTemplateInitialSystem()).toBe('sys 1');
  });

  it('builds the role list from speaker roles only, in map order, with auto-send off', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(interview);
    expect([...store.getTemplateRolesList().keys()]).toEqual(['speaker', 'microphone']);
    expect(roles(store)).toEqual({
      speaker: { roleName: 'Собеседник', autoSendEnabled: false },
      microphone: { roleName: 'Я', autoSendEnabled: false },
    });
    expect(store.getRoleName('note')).toBe('Неопределенный участник');
  });

  it('a template without roles leaves the previous list untouched; an empty roles map empties it', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(lecture);
    store.setCurrentTemplate(template(3));
    expect(Object.keys(roles(store))).toEqual(['host']);
    store.setCurrentTemplate(template(4, { roles: {} }));
    expect(roles(store)).toEqual({});
  });

  it('switching A → B → A restores the devices chosen for A and turns auto-send off', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(interview);
    store.setRoleAudioDeviceID('speaker', 'loop-1');
    store.setRoleAutoSendStatus('speaker', true);
    store.setCurrentTemplate(lecture);
    expect(store.getRoleAudioDeviceID('host')).toBeUndefined();
    store.setRoleAudioDeviceID('host', 'mic-9');
    store.setCurrentTemplate(interview);
    expect(roles(store)).toEqual({
      speaker: { roleName: 'Собеседник', audioDeviceID: 'loop-1', autoSendEnabled: false },
      microphone: { roleName: 'Я', autoSendEnabled: false },
    });
    store.setCurrentTemplate(lecture);
    expect(store.getRoleAudioDeviceID('host')).toBe('mic-9');
  });

  it('following the default is remembered per template with the device; a specific device ends it; the end of the session keeps it', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(interview);
    store.setRoleDefaultDevice('speaker', 'loop-1');
    store.setRoleDefaultDevice('microphone', 'mic-1');
    store.setRoleAudioDeviceID('microphone', 'mic-2');
    store.setCurrentTemplate(lecture);
    expect(store.isRoleFollowingDefault('host')).toBe(false);
    store.setCurrentTemplate(interview);
    const chosen = () => [...store.getTemplateRolesList()].map(([key]) => [key, store.getRoleAudioDeviceID(key), store.isRoleFollowingDefault(key)]);
    expect(chosen()).toEqual([
      ['speaker', 'loop-1', true],
      ['microphone', 'mic-2', false],
    ]);
    store.setSessionData({ sessionId: 's1' });
    store.setRoleAudioSessionID('speaker', 'rec-1');
    store.clearSessionData();
    expect(chosen()[0]).toEqual(['speaker', 'loop-1', true]);
  });

  it('seeds custom field values from non-null defaults, as text, without overwriting stored values', () => {
    const store = new DialogStore();
    store.setCustomFieldData('company', 'typed');
    const fields = {
      company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'basic', defaultValue: 'ООО' },
      budget: { fieldKey: 'budget', title: 'Бюджет', type: 'text', displayType: 'basic', defaultValue: 100 as unknown as string },
      notes: { fieldKey: 'notes', title: 'Заметки', type: 'text', displayType: 'multiline', defaultValue: null },
    };
    store.setCurrentTemplate(template(5, { fields }));
    expect(store.getCustomFieldData('company')).toBe('typed');
    expect(store.getCustomFieldData('budget')).toBe('100');
    expect(store.getCustomFieldData('notes')).toBeUndefined();
  });
});

describe('DialogStore roles and session', () => {
  it('a recognition session marks the device enabled; clearing the session returns roles to idle with their devices', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(interview);
    store.setRoleAudioDeviceID('microphone', 'mic-1');
    store.setSessionData({ sessionId: 's1', balance: 10, iamToken: 'secret' });
    store.setRoleAudioSessionID('microphone', 'rec-1');
    store.setRoleAudioSessionID('speaker', 'rec-2');
    store.setRoleDeviceStatus('speaker', false);
    store.setRoleAutoSendStatus('microphone', true);
    store.setAllDevicesStatus(false);
    expect(store.getTemplateRolesList().get('microphone')).toEqual({
      roleName: 'Я', audioDeviceID: 'mic-1', audioSessionID: 'rec-1', deviceEnabled: true, autoSendEnabled: true,
    });

    store.clearSessionData();
    expect(store.getSessionData()).toBeNull();
    expect(store.isAllDevicesEnabled()).toBe(true);
    expect(roles(store)).toEqual<Record<string, RoleSessionEntry>>({
      speaker: { roleName: 'Собеседник' },
      microphone: { roleName: 'Я', audioDeviceID: 'mic-1' },
    });
    expect(store.isRoleAutoSendEnabled('microphone')).toBe(false);
    expect(store.isRoleDeviceEnabled('microphone')).toBeUndefined();
  });

  it('an unknown role key changes nothing, reads as the documented defaults and logs each time', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(interview);
    const before = JSON.stringify(roles(store));
    store.setRoleAudioDeviceID('ghost', 'mic-1');
    store.setRoleAudioSessionID('ghost', 'rec-1');
    store.setRoleDeviceStatus('ghost', false);
    store.setRoleAutoSendStatus('ghost', true);
    expect(JSON.stringify(roles(store))).toBe(before);
    expect(store.audioDeviceSelections.size).toBe(0);
    expect(store.getRoleName('ghost')).toBe('Неопределенный участник');
    expect(store.isRoleDeviceEnabled('ghost')).toBe(true);
    expect(store.isRoleAutoSendEnabled('ghost')).toBe(false);
    expect(store.getRoleAudioDeviceID('ghost')).toBeUndefined();
    expect(console.error).toHaveBeenCalledTimes(8);
  });

  it('device names come from the last device list', () => {
    const store = new DialogStore();
    store.setAudioDevices([{ deviceId: 'mic-1', name: 'USB Mic', type: 'INPUT', default: true }]);
    expect(store.getAudioDeviceName('mic-1')).toBe('USB Mic');
    expect(store.getAudioDeviceName('gone')).toBeUndefined();
  });

  it('role changes re-render observers', () => {
    const store = new DialogStore();
    store.setCurrentTemplate(interview);
    const seen: Array<boolean | undefined> = [];
    const stop = autorun(() => seen.push(store.isRoleDeviceEnabled('speaker')));
    store.setRoleAudioSessionID('speaker', 'rec-1');
    store.setRoleDeviceStatus('speaker', false);
    store.clearSessionData();
    stop();
    expect(seen).toEqual([undefined, true, false, undefined]);
  });
});
