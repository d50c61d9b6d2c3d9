import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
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
const devices: AudioDevice[] = [
  { deviceId: 'mic-1', name: 'Микрофон', type: 'INPUT', default: true },
  { deviceId: 'loop-1', name: 'Динамики', type: 'LOOPBACK', default: true },
];

let local: FakeLocalServer;
let templatesReply: () => Response;

beforeEach(() => {
  installFakeNative().handle('info.AppInfo.AppVersionInfo', () => ({ Version: '1' }));
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  local = new FakeLocalServer();
  // The start screen asks for the whole list (no type) and for the default device of a kind.
  local.audioGetDevices.mockImplementation(async (type?: DeviceType) => ({ devices: type ? devices.filter((d) => d.type === type) : devices }));
  Object.assign(local, { audioGetDefaultDevice: vi.fn(async (type: DeviceType) => ({ devices: devices.filter((d) => d.type === type) })) });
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
