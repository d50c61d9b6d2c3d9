import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { createContainer } from '../../di/container';
import { TYPES } from '../../di/types';
import type { AudioDevice, DeviceType } from '../../local/protocol';
import type { DialogStore } from '../../stores/DialogStore';
import type { Template } from '../../templates/types';
import { FakeLocalServer, interview } from '../../test/conversationRig';
import { installFakeNative } from '../../test/fakeNative';
import { renderWithContainer } from '../../test/render';
import { StartScreen } from './StartScreen';

// The start screen against a fake API (the templates) and a fake local
// service (the devices).

const withFields: Template = {
  ...interview,
  id: 2,
  title: 'Собеседование с полями',
  system: 'Собеседование в {company}',
  fields: { company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'basic', defaultValue: null } },
};
const initialDevices: AudioDevice[] = [
  { deviceId: 'mic-1', name: 'Микрофон', type: 'INPUT', default: true },
  { deviceId: 'loop-1', name: 'Динамики', type: 'LOOPBACK', default: true },
];

/** What the local service lists now. */
let devices: AudioDevice[];
let local: FakeLocalServer;
let templatesReply: () => Response;

beforeEach(() => {
  installFakeNative().handle('info.AppInfo.AppVersionInfo', () => ({ Version: '1' }));
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  local = new FakeLocalServer();
  devices = [...initialDevices];
  // The start screen asks for the whole list (no type) and for the default device of a kind.
  local.audioGetDevices.mockImplementation(async (type?: DeviceType) => ({ devices: type ? devices.filter((d) => d.type === type) : devices }));
  local.audioGetDefaultDevice.mockImplementation(async (type: DeviceType) => ({ devices: devices.filter((d) => d.type === type && d.default) }));
  templatesReply = () => new Response(JSON.stringify({ templates: [withFields, interview] }));
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => templatesReply()),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const settle = () => act(async () => {});

function setup() {
  const container = createContainer();
  container.rebind(TYPES.LocalServerService).toConstantValue(local);
  renderWithContainer(<StartScreen />, container);
  return container.get<DialogStore>(TYPES.DialogStore);
}

describe('start screen', () => {
  it('typing into a template field does not ask for the devices again; choosing another template does', async () => {
    const dialog = setup();
    await screen.findByText('Собеседование с полями');
    await settle();
    const asked = () => local.audioGetDevices.mock.calls.filter(([type]) => type === undefined).length;
    const before = asked();
    expect(before).toBeGreaterThan(0);

    const field = screen.getByLabelText('Компания');
    for (const text of ['О', 'ОО', 'ООО Ромашка']) {
      fireEvent.change(field, { target: { value: text } });
      await settle();
    }
    expect(dialog.getCurrentTemplate()?.system).toBe('Собеседование в ООО Ромашка');
    expect(asked()).toBe(before);

    act(() => dialog.setCurrentTemplate(interview));
    await settle();
    expect(asked()).toBe(before + 1);
  });

  it('a failed start-up load of the templates says so and tries again on "Повторить"', async () => {
    templatesReply = () => new Response('{}', { status: 502 });
    setup();
    expect(await screen.findByText('Не удалось загрузить шаблоны. Проверьте подключение и попробуйте снова.')).toBeTruthy();
    expect(screen.queryByText('Загрузка шаблонов...')).toBeNull();
    expect((screen.getByRole('button', { name: 'Начать' }) as HTMLButtonElement).disabled).toBe(true);

    templatesReply = () => new Response(JSON.stringify({ templates: [withFields] }));
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    expect(await screen.findByText('Собеседование с полями')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Повторить' })).toBeNull();
  });
});

describe('start screen devices', () => {
  /** The entries of the role's device list, opened as a person opens it; closed again afterwards. */
  function entries(role: string): string[] {
    fireEvent.mouseDown(screen.getByRole('combobox', { name: role }));
    const listbox = screen.getByRole('listbox');
    const shown = within(listbox).getAllByRole('option').map((option) => option.textContent ?? '');
    fireEvent.keyDown(listbox, { key: 'Escape' });
    return shown;
  }
  const selected = (role: string) => screen.getByRole('combobox', { name: role }).textContent;

  it('each role follows the system default at first; a device picked ends that, the first entry brings it back', async () => {
    const dialog = setup();
    await screen.findByText('Собеседование с полями');
    await settle();
    expect(entries('Я')).toEqual(['Как в системе — Микрофон', 'Устройства ввода', 'Микрофон', 'Устройства вывода', 'Динамики']);
    expect(entries('Собеседник')).toEqual(['Как в системе — Динамики', 'Устройства вывода', 'Динамики', 'Устройства ввода', 'Микрофон']);
    expect([selected('Я'), selected('Собеседник')]).toEqual(['Как в системе — Микрофон', 'Как в системе — Динамики']);
    expect([dialog.getRoleAudioDeviceID('microphone'), dialog.isRoleFollowingDefault('microphone')]).toEqual(['mic-1', true]);

    fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Я' }));
    fireEvent.click(within(screen.getByRole('listbox')).getByRole('option', { name: 'Микрофон' }));
    await settle();
    expect([selected('Я'), dialog.isRoleFollowingDefault('microphone')]).toEqual(['Микрофон', false]);

    fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Я' }));
    fireEvent.click(within(screen.getByRole('listbox')).getByRole('option', { name: 'Как в системе — Микрофон' }));
    await settle();
    expect([selected('Я'), dialog.isRoleFollowingDefault('microphone')]).toEqual(['Как в системе — Микрофон', true]);
  });

  it('news of changed devices refreshes the lists without the busy line; a following role takes the new default', async () => {
    vi.useFakeTimers();
    onTestFinished(() => {
      vi.useRealTimers();
    });
    const dialog = setup();
    const busy = () => screen.queryByText('Обновление списка устройств...');
    await act(() => vi.advanceTimersByTimeAsync(0));
    screen.getByText('Собеседование с полями');
    expect(busy()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(busy()).toBeNull();
    dialog.setRoleAudioDeviceID('speaker', 'loop-1');

    // A headset is plugged in and becomes the default input.
    devices = [
      { deviceId: 'mic-1', name: 'Микрофон', type: 'INPUT', default: false },
      { deviceId: 'mic-2', name: 'Гарнитура', type: 'INPUT', default: true },
      { deviceId: 'loop-1', name: 'Динамики', type: 'LOOPBACK', default: true },
    ];
    act(() => local.devicesChanged());
    expect(busy()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(entries('Я')).toEqual(['Как в системе — Гарнитура', 'Устройства ввода', 'Микрофон', 'Гарнитура', 'Устройства вывода', 'Динамики']);
    expect(selected('Собеседник')).toBe('Динамики');
    expect([dialog.getRoleAudioDeviceID('microphone'), dialog.getRoleAudioDeviceID('speaker')]).toEqual(['mic-2', 'loop-1']);
  });
});
