import { afterEach, beforeEach, describe, expect, it, vi, type Mock, type MockInstance } from 'vitest';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { defaultHotkeys, HotkeyService, validateHotkeys, type HotkeyConfig } from './HotkeyService';
import { StorageService } from './StorageService';

let native: FakeNative;
let record: Record<string, unknown>;
let nativeUpdate: Mock<(list: HotkeyConfig[]) => void>;
let warn: MockInstance<typeof console.warn>;
let error: MockInstance<typeof console.error>;
let service: HotkeyService | undefined;

/** Lets every pending bridge call and its reply run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function start(): Promise<HotkeyService> {
  service = new HotkeyService(new StorageService());
  await service.ready;
  await settle();
  return service;
}

const hotkey = (id: string, keys: string[], enabled = true): HotkeyConfig => ({ id, name: `name ${id}`, keys, action: id, enabled });

const nativeLists = () => native.calls('main.App', 'UpdateHotkeys').map((c) => c.args[0]);
const storeWrites = () => native.calls('settings.SettingsService', 'SetSetting').filter((c) => c.args[0] === 'hotkeys');

/** Holds the keys down in order, then lets them go in reverse; returns the key-down events. */
function press(...keys: string[]): KeyboardEvent[] {
  const downs = keys.map((key) => {
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event;
  });
  for (const key of [...keys].reverse()) document.body.dispatchEvent(new KeyboardEvent('keyup', { key, bubbles: true }));
  return downs;
}

beforeEach(() => {
  record = { baseDomain: 'example.org', scheme: 'https' };
  nativeUpdate = vi.fn<(list: HotkeyConfig[]) => void>();
  native = installFakeNative().settingsFile(record).handle('main.App.UpdateHotkeys', nativeUpdate);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  service?.destroy();
  service = undefined;
  vi.restoreAllMocks();
});

describe('validateHotkeys', () => {
  it.each([
    ['not an object', 'send_message'],
    ['without id', { name: 'n', keys: ['Ctrl', 'K'], action: 'a', enabled: true }],
    ['without name', { id: 'x', keys: ['Ctrl', 'K'], action: 'a', enabled: true }],
    ['without action', { id: 'x', name: 'n', keys: ['Ctrl', 'K'], enabled: true }],
    ['without keys', { id: 'x', name: 'n', action: 'a', enabled: true }],
    ['keys not a list', { ...hotkey('x', []), keys: 'Ctrl+K' }],
    ['empty keys', hotkey('x', [])],
    ['keys that are not names', { ...hotkey('x', []), keys: ['Ctrl', 75] }],
    ['no modifier', hotkey('x', ['Enter'])],
    ['no main key', hotkey('x', ['Ctrl', 'Shift'])],
    ['a key outside the lists', hotkey('x', ['Ctrl', '\\'])],
    ['a lower-case letter', hotkey('x', ['Ctrl', 'k'])],
  ])('drops an entry %s, with a warning, keeping the others in order', (_case, bad) => {
    const before = hotkey('before', ['Alt', 'F5']);
    const after = hotkey('after', ['Meta', 'ArrowUp']);
    expect(validateHotkeys([before, bad, after])).toEqual([before, after]);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['repeated keys keep their first occurrence', { ...hotkey('x', ['Ctrl', 'Ctrl', 'K', 'Ctrl']) }, hotkey('x', ['Ctrl', 'K'])],
    ['a missing on/off flag counts as off', { id: 'x', name: 'name x', keys: ['Ctrl', 'K'], action: 'x' }, hotkey('x', ['Ctrl', 'K'], false)],
  ])('repairs an entry: %s, with a warning naming it', (_case, entry, repaired) => {
    expect(validateHotkeys([entry])).toEqual([repaired]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]?.[0])).toContain('"x"');
  });

  it('keeps every key name of the lists without a word', () => {
    const list = [
      hotkey('a', ['Ctrl', 'Alt', 'Shift', 'Cmd', 'Meta', 'Enter']),
      hotkey('b', ['Alt', 'Space', 'Tab', 'Escape', 'Delete', 'Backspace']),
      hotkey('c', ['Shift', 'F1', 'F12', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']),
      hotkey('d', ['Cmd', 'Up', 'Down', 'Left', 'Right', 'A', 'Z', '0', '9'], false),
    ];
    expect(validateHotkeys(list)).toEqual(list);
    expect(warn).not.toHaveBeenCalled();
  });
});

describe('HotkeyService loading', () => {
  const defaults = defaultHotkeys();

  it.each<[string, unknown, HotkeyConfig[]]>([
    ['nothing stored', undefined, defaults],
    ['not a list', { send_message: ['Ctrl', 'Enter'] }, defaults],
    ['only a send hotkey with Ctrl and backslash', [{ ...defaults[0]!, keys: ['Ctrl', '\\'] }], defaults],
    ['an entry with Ctrl, Ctrl, K', [hotkey('own', ['Ctrl', 'Ctrl', 'K'])], [hotkey('own', ['Ctrl', 'K']), ...defaults]],
    ['two defaults only', [defaults[2]!, { ...defaults[0]!, keys: ['Alt', 'S'] }], [defaults[2]!, { ...defaults[0]!, keys: ['Alt', 'S'] }, defaults[1]!]],
  ])('%s: the list is repaired and stored', async (_case, stored, expected) => {
    if (stored !== undefined) record.hotkeys = stored;
    const hotkeys = await start();
    expect(hotkeys.getHotkeys()).toEqual(expected);
    expect(record.hotkeys).toEqual(expected);
    expect(hotkeys.isInitialized).toBe(true);
  });

  it('a complete stored list is taken as it is and not written back', async () => {
    const own = [defaults[1]!, { ...defaults[0]!, keys: ['Alt', 'Enter'], enabled: false }, defaults[2]!];
    record.hotkeys = own;
    const hotkeys = await start();
    expect(hotkeys.getHotkeys()).toEqual(own);
    expect(storeWrites()).toHaveLength(0);
    expect(nativeLists()).toEqual([own]);
  });

  it('a dropped entry is warned about by its id and a dropped default comes back', async () => {
    record.hotkeys = [{ ...defaults[0]!, keys: ['Ctrl', '\\'] }];
    await start();
    expect(warn.mock.calls.some(([text]) => String(text).includes('"send_message"'))).toBe(true);
    expect(nativeLists()).toEqual([defaults]);
  });

  it('an unreadable settings file gives the defaults', async () => {
    native.handle('settings.SettingsService.LoadAllSettings', () => {
      throw new Error('file damaged');
    });
    const hotkeys = await start();
    expect(hotkeys.getHotkeys()).toEqual(defaults);
    expect(record.hotkeys).toEqual(defaults);
  });

  it('refreshHotkeys reads the settings file again', async () => {
    // Nothing stored: the defaults are written, which ends the cached read.
    const hotkeys = await start();
    record.hotkeys = [hotkey('own', ['Alt', 'K']), ...defaults];
    await hotkeys.refreshHotkeys();
    expect(hotkeys.getHotkeys()[0]).toEqual(hotkey('own', ['Alt', 'K']));
  });

  it('getHotkeys hands out a copy', async () => {
    const hotkeys = await start();
    hotkeys.getHotkeys()[0]!.keys.push('Z');
    expect(hotkeys.getHotkeys()[0]!.keys).toEqual(['Ctrl', 'Enter']);
  });
});

describe('HotkeyService updating', () => {
  it('validates, stores, and then hands the list to the native layer', async () => {
    const hotkeys = await start();
    const list = [hotkey('own', ['Alt', 'Alt', 'K']), hotkey('bad', ['Ctrl', '/']), { ...defaultHotkeys()[0]!, enabled: false }];
    const sentBefore = native.sent.length;
    await hotkeys.updateHotkeys(list);
    await settle();
    const expected = [hotkey('own', ['Alt', 'K']), { ...defaultHotkeys()[0]!, enabled: false }];
    expect(hotkeys.getHotkeys()).toEqual(expected);
    expect(record.hotkeys).toEqual(expected);
    const later = native.sent.slice(sentBefore).map((m) => (m.type === 'call' ? m.method : m.name));
    expect(later).toEqual(['SetSetting', 'UpdateHotkeys']);
    expect(nativeLists().at(-1)).toEqual(expected);
  });

  it.each([
    ['a native failure is logged', 'hotkey facility busy', 1],
    ['a native layer without the method is skipped silently', 'unknown method main.App.UpdateHotkeys', 0],
  ])('%s', async (_case, message, logged) => {
    nativeUpdate.mockImplementation(() => {
      throw new Error(message);
    });
    const hotkeys = await start();
    await hotkeys.updateHotkeys(defaultHotkeys());
    await settle();
    const syncErrors = error.mock.calls.filter(([text]) => text === 'Error syncing hotkeys with the native layer:');
    expect(syncErrors).toHaveLength(2 * logged);
    expect(record.hotkeys).toEqual(defaultHotkeys());
  });
});

describe('HotkeyService keys inside the window', () => {
  async function withHandlers(list?: HotkeyConfig[]) {
    if (list) record.hotkeys = list;
    const hotkeys = await start();
    const ran: string[] = [];
    for (const action of ['send_message', 'delete_all_messages', 'toggle_audio_input', 'own']) {
      hotkeys.registerHandler(action, () => ran.push(action));
    }
    return { hotkeys, ran };
  }

  it.each([
    [['Control', 'Enter'], ['send_message']],
    [['Control', 'Shift', 'Enter'], []],
    [['Enter'], []],
    [['Shift', 'Control', 'Delete'], ['delete_all_messages']],
    [['Control', 'Shift', 'm'], ['toggle_audio_input']],
    [['Control', 'Shift', 'M'], ['toggle_audio_input']],
    [['Alt', 'Enter'], []],
  ])('%j runs %j', async (keys, expected) => {
    const { ran } = await withHandlers();
    const downs = press(...keys);
    expect(ran).toEqual(expected);
    expect(downs.at(-1)!.defaultPrevented).toBe(expected.length > 0);
  });

  it.each([
    ['Meta', 'Cmd'],
    ['Control', 'Ctrl'],
    ['Alt', 'Alt'],
  ])('the key %s is the modifier %s', async (key, name) => {
    const { ran } = await withHandlers([...defaultHotkeys(), hotkey('own', [name, 'F2'])]);
    press(key, 'F2');
    expect(ran).toEqual(['own']);
  });

  it('releasing keys forgets them, and losing the focus forgets them all', async () => {
    const { ran } = await withHandlers();
    press('Control', 'Enter');
    press('Enter');
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Alt', bubbles: true }));
    window.dispatchEvent(new Event('blur'));
    press('Control', 'Enter');
    expect(ran).toEqual(['send_message', 'send_message']);
  });

  it('the first enabled entry with the combination wins; a disabled one does nothing', async () => {
    const { ran } = await withHandlers([hotkey('send_message', ['Ctrl', 'K'], false), hotkey('own', ['Ctrl', 'K']), ...defaultHotkeys().slice(1)]);
    press('Control', 'k');
    expect(ran).toEqual(['own']);
    const list = [hotkey('own', ['Ctrl', 'K'], false), ...defaultHotkeys()];
    await service!.updateHotkeys(list);
    const [, k] = press('Control', 'k');
    expect(ran).toEqual(['own']);
    expect(k!.defaultPrevented).toBe(false);
  });

  it('a combination without a handler still consumes the key and stops it', async () => {
    const hotkeys = await start();
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    const [, enter] = press('Control', 'Enter');
    window.removeEventListener('keydown', outer);
    expect(enter!.defaultPrevented).toBe(true);
    expect(outer.mock.calls.map(([e]) => (e as KeyboardEvent).key)).toEqual(['Control']);
    expect(hotkeys.isInitialized).toBe(true);
  });

  it('keys are ignored until start-up has finished', async () => {
    native.handle('settings.SettingsService.LoadAllSettings', () => new Promise(() => {}));
    service = new HotkeyService(new StorageService());
    const ran = vi.fn();
    service.registerHandler('send_message', ran);
    const [, enter] = press('Control', 'Enter');
    expect(ran).not.toHaveBeenCalled();
    expect(enter!.defaultPrevented).toBe(false);
    expect(service.isInitialized).toBe(false);
  });
});

describe('HotkeyService native presses and handlers', () => {
  it('"hotkey_pressed" runs the handler registered for its action, while it is registered', async () => {
    const hotkeys = await start();
    const send = vi.fn();
    const other = vi.fn();
    hotkeys.registerHandler('send_message', other);
    hotkeys.registerHandler('send_message', send);
    native.event('hotkey_pressed', { action: 'send_message', id: 'send_message' });
    native.event('hotkey_pressed', { action: 'delete_all_messages', id: 'delete_all_messages' });
    hotkeys.unregisterHandler('send_message');
    native.event('hotkey_pressed', { action: 'send_message', id: 'send_message' });
    expect(send).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
  });

  it('after destroy neither the window keys nor native presses reach a handler', async () => {
    const hotkeys = await start();
    const send = vi.fn();
    hotkeys.registerHandler('send_message', send);
    hotkeys.destroy();
    const [, enter] = press('Control', 'Enter');
    native.event('hotkey_pressed', { action: 'send_message', id: 'send_message' });
    expect(send).not.toHaveBeenCalled();
    expect(enter!.defaultPrevented).toBe(false);
  });
});
