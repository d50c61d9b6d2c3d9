import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { createContainer } from '../../../di/container';
import { TYPES } from '../../../di/types';
import { defaultHotkeys, type HotkeyConfig, type HotkeyService } from '../../../services/HotkeyService';
import type { SettingsStore } from '../../../stores/SettingsStore';
import { installFakeNative, type FakeNative } from '../../../test/fakeNative';
import { renderWithContainer } from '../../../test/render';
import { recordedCombination } from './HotkeysSection';
import { SettingsPanel } from './SettingsPanel';

const COMBINATION_ERROR = 'Комбинация клавиш должна содержать модификатор (Ctrl, Alt, Shift, Cmd) и основную клавишу';

let native: FakeNative;
let record: Record<string, unknown>;

/** Lets pending bridge calls, their replies and the renders they cause run. */
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

async function show(prepare?: (hotkeys: HotkeyService) => void) {
  const container = createContainer();
  const hotkeys = container.get<HotkeyService>(TYPES.HotkeyService);
  await hotkeys.ready;
  prepare?.(hotkeys);
  renderWithContainer(<SettingsPanel />, container);
  await settle();
  const row = (id: string) => within(screen.getByTestId(`hotkey-${id}`));
  const chips = (id: string) => screen.getByTestId(`hotkey-${id}`).querySelectorAll('.MuiChip-label');
  const keysOf = (id: string) => [...chips(id)].map((c) => c.textContent);
  return { container, hotkeys, row, keysOf, settings: container.get<SettingsStore>(TYPES.SettingsStore) };
}

/** Key-down of `keys` in order with the modifier states a keyboard reports, then key-up of the last one. */
function pressCombination(...keys: string[]) {
  const flags = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  const flagOf: Record<string, keyof typeof flags> = { Control: 'ctrlKey', Alt: 'altKey', Shift: 'shiftKey', Meta: 'metaKey' };
  for (const key of keys) {
    if (flagOf[key]) flags[flagOf[key]] = true;
    fireEvent.keyDown(window, { key, ...flags });
  }
  fireEvent.keyUp(window, { key: keys.at(-1), ...flags });
}

const lastNativeList = () => native.calls('main.App', 'UpdateHotkeys').at(-1)?.args[0] as HotkeyConfig[] | undefined;

beforeEach(() => {
  record = { baseDomain: 'example.org', scheme: 'https' };
  native = installFakeNative().settingsFile(record).handle('main.App.UpdateHotkeys', () => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('Settings panel: answer font size', () => {
  it('the slider runs from 12 to 34, sets the store and redraws the sample at that size', async () => {
    const { settings } = await show();
    const slider = screen.getByRole('slider', { name: 'Размер шрифта ответов модели' });
    expect([slider.getAttribute('min'), slider.getAttribute('max')]).toEqual(['12', '34']);
    fireEvent.change(slider, { target: { value: 27 } });
    expect(settings.responseFontSize).toBe(27);
    expect(screen.getByText('27px')).toBeTruthy();
    expect(getComputedStyle(screen.getByTestId('font-size-preview')).fontSize).toBe('27px');
    for (const text of ['Размер шрифта ответов модели', 'Меньше', 'Больше', 'Предпросмотр:']) {
      expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    }
  });

  it('shows its sections in order, the own endpoint form last', async () => {
    await show();
    const headings = screen.getAllByRole('heading').map((h) => h.textContent);
    expect(headings).toEqual(['Настройки', 'Размер шрифта ответов модели', 'Звук', 'Ответы', 'Горячие клавиши', 'Внешняя LLM']);
  });
});

describe('Settings panel: sound and answers', () => {
  it.each<[string, 'echoSuppression' | 'quickAnswer']>([
    ['Подавление эха', 'echoSuppression'],
    ['Быстрый ответ', 'quickAnswer'],
  ])('"%s" is on at first; turned off, it stays off for the next page', async (label, key) => {
    const { settings } = await show();
    const toggle = screen.getByRole('switch', { name: label }) as HTMLInputElement;
    expect(toggle.checked).toBe(true);
    fireEvent.click(toggle);
    expect(settings[key]).toBe(false);
    cleanup();
    await show();
    expect((screen.getByRole('switch', { name: label }) as HTMLInputElement).checked).toBe(false);
  });
});

describe('Settings panel: hotkeys', () => {
  it('shows the stored list, read again when the panel is shown', async () => {
    const [send, del, toggle] = defaultHotkeys();
    const own = [{ ...del!, keys: ['Alt', 'D'] }, send!, toggle!];
    const { keysOf } = await show(() => {
      // Stored by someone else after the service started.
      record.hotkeys = own;
    });
    expect(screen.getAllByText(/сообщени|устройства/).map((n) => n.textContent)).toEqual([
      'Удалить все сообщения',
      'Отправить сообщение',
      'Отключить/включить устройства ввода',
    ]);
    expect(keysOf('delete_all_messages')).toEqual(['Alt', 'D']);
    expect(keysOf('toggle_audio_input')).toEqual(['Ctrl', 'Shift', 'M']);
  });

  it('recording a combination makes it the entry\'s keys, stored and handed to the native layer', async () => {
    const { row, keysOf, hotkeys } = await show();
    fireEvent.click(row('send_message').getByRole('button', { name: 'Изменить горячую клавишу' }));
    expect(screen.getByText('Нажмите желаемую комбинацию клавиш для "Отправить сообщение"')).toBeTruthy();
    expect(row('send_message').getByRole('button', { name: 'Нажмите клавиши...' })).toBeTruthy();

    pressCombination('Control', 'Shift', 'k');
    await settle();

    const expected = [{ ...defaultHotkeys()[0]!, keys: ['Ctrl', 'Shift', 'K'] }, ...defaultHotkeys().slice(1)];
    expect(keysOf('send_message')).toEqual(['Ctrl', 'Shift', 'K']);
    expect(record.hotkeys).toEqual(expected);
    expect(lastNativeList()).toEqual(expected);
    expect(hotkeys.getHotkeys()).toEqual(expected);
    expect(screen.queryByText(/Нажмите желаемую комбинацию/)).toBeNull();
  });

  it.each([
    ['Ctrl+/', ['Control', '/']],
    ['a letter alone', ['k']],
    ['modifiers alone', ['Control', 'Shift']],
  ])('recording %s shows the combination error and leaves the entry as it was', async (_case, keys) => {
    const { row, keysOf } = await show();
    const writes = native.calls('settings.SettingsService', 'SetSetting').length;
    fireEvent.click(row('toggle_audio_input').getByRole('button', { name: 'Изменить горячую клавишу' }));
    pressCombination(...keys);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(COMBINATION_ERROR);
    expect(keysOf('toggle_audio_input')).toEqual(['Ctrl', 'Shift', 'M']);
    expect(native.calls('settings.SettingsService', 'SetSetting')).toHaveLength(writes);
    expect(screen.queryByText(/Нажмите желаемую комбинацию/)).toBeNull();

    // Starting to record again clears the error; pressing again stops without a change.
    const edit = row('toggle_audio_input').getByRole('button', { name: 'Изменить горячую клавишу' });
    fireEvent.click(edit);
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(row('toggle_audio_input').getByRole('button', { name: 'Нажмите клавиши...' }));
    pressCombination('Alt', 'x');
    await settle();
    expect(keysOf('toggle_audio_input')).toEqual(['Ctrl', 'Shift', 'M']);
  });

  it.each([
    [{ key: 'Control', ctrlKey: true }, []],
    [{ key: 'Shift', ctrlKey: true, shiftKey: true }, ['Ctrl']],
    [{ key: 'Enter', ctrlKey: true }, ['Ctrl', 'Enter']],
    [{ key: 'k', ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }, ['Ctrl', 'Alt', 'Shift', 'Cmd', 'K']],
    [{ key: 'Meta', shiftKey: true, metaKey: true }, ['Shift']],
    [{ key: 'F5', altKey: true }, ['Alt', 'F5']],
  ])('a key-down %j records %j', (init, keys) => {
    expect(recordedCombination(new KeyboardEvent('keydown', init))).toEqual(keys);
  });

  it('the on/off button flips the entry and hands the list with it to the native layer', async () => {
    const { row } = await show();
    fireEvent.click(row('send_message').getByRole('button', { name: 'Выключить горячую клавишу' }));
    await settle();
    expect(lastNativeList()?.[0]).toEqual({ ...defaultHotkeys()[0]!, enabled: false });
    expect((record.hotkeys as HotkeyConfig[])[0]!.enabled).toBe(false);
    fireEvent.click(row('send_message').getByRole('button', { name: 'Включить горячую клавишу' }));
    await settle();
    expect(lastNativeList()).toEqual(defaultHotkeys());
  });

  it('"Вернуть по умолчанию" brings the default list back and clears the error', async () => {
    record.hotkeys = [hotkeyOwn(), { ...defaultHotkeys()[0]!, keys: ['Alt', 'Enter'], enabled: false }, ...defaultHotkeys().slice(1)];
    const { row, keysOf } = await show();
    expect(keysOf('own')).toEqual(['Alt', 'O']);
    fireEvent.click(row('send_message').getByRole('button', { name: 'Изменить горячую клавишу' }));
    pressCombination('Control', '/');
    expect(screen.getByRole('alert')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Вернуть по умолчанию' }));
    await settle();
    expect(record.hotkeys).toEqual(defaultHotkeys());
    expect(lastNativeList()).toEqual(defaultHotkeys());
    expect(screen.queryByTestId('hotkey-own')).toBeNull();
    expect(keysOf('send_message')).toEqual(['Ctrl', 'Enter']);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each<[string, 'refreshHotkeys' | 'updateHotkeys', () => void, string]>([
    ['loading', 'refreshHotkeys', () => {}, 'Не удалось загрузить настройки горячих клавиш'],
    ['saving', 'updateHotkeys', () => fireEvent.click(screen.getByRole('button', { name: 'Вернуть по умолчанию' })), 'Не удалось сохранить настройки горячих клавиш'],
  ])('a failure of %s is shown', async (_case, method, trigger, text) => {
    await show((hotkeys) => {
      vi.spyOn(hotkeys, method).mockRejectedValue(new Error('bridge gone'));
    });
    trigger();
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(text);
  });
});

describe('Settings panel: hotkeys the settings file refuses', () => {
  it('a refused save shows "Не удалось сохранить настройки горячих клавиш" and leaves the list as it was, here and in the native layer', async () => {
    const { row, keysOf, hotkeys } = await show();
    const nativeUpdates = native.calls('main.App', 'UpdateHotkeys').length;
    native.handle('settings.SettingsService.SetSetting', () => {
      throw new Error('settings file is read-only');
    });
    fireEvent.click(row('send_message').getByRole('button', { name: 'Выключить горячую клавишу' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Не удалось сохранить настройки горячих клавиш');
    expect(row('send_message').getByRole('button', { name: 'Выключить горячую клавишу' })).toBeTruthy();
    expect(keysOf('send_message')).toEqual(['Ctrl', 'Enter']);
    expect(hotkeys.getHotkeys()).toEqual(defaultHotkeys());
    expect(native.calls('main.App', 'UpdateHotkeys')).toHaveLength(nativeUpdates);
  });
});

function hotkeyOwn(): HotkeyConfig {
  return { id: 'own', name: 'Своя', keys: ['Alt', 'O'], action: 'own', enabled: true };
}
