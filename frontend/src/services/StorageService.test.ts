import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { CACHE_DURATION, StorageService } from './StorageService';
import { TOKEN_KEY } from './storageKeys';

const token = {
  access_token: 'acc',
  refresh_token: 'ref',
  scope: 'openid',
  id_token: 'id',
  token_type: 'Bearer',
  expires_in: 3600,
};

let native: FakeNative;
let storage: StorageService;
let settings: Record<string, unknown>;

beforeEach(() => {
  settings = { baseDomain: 'example.org', scheme: 'https' };
  native = installFakeNative()
    .settingsFile(settings);
  storage = new StorageService();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const nativeCalls = (method: string) => native.calls('settings.SettingsService', method);

describe('StorageService routing', () => {
  it('sends the token to the native "token" setting as JSON text and reads it back from the native record', async () => {
    await storage.set(TOKEN_KEY, JSON.stringify(token));
    expect(nativeCalls('SetSetting').map((m) => m.args)).toEqual([['token', JSON.stringify(token)]]);
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
    expect(JSON.parse((await storage.get(TOKEN_KEY))!)).toEqual(token);
    expect(await storage.getAccessToken()).toBe('acc');
  });

  it('get of the token yields null, not "null", when the native record has no token', async () => {
    expect(await storage.get(TOKEN_KEY)).toBeNull();
    expect(await storage.getAccessToken()).toBeNull();
  });

  it('remove of the token clears it natively and leaves local storage untouched', async () => {
    settings.token = token;
    localStorage.setItem(TOKEN_KEY, 'left alone');
    await storage.remove(TOKEN_KEY);
    expect(nativeCalls('SetSetting').map((m) => m.args)).toEqual([['token', '']]);
    expect(settings.token).toBeUndefined();
    expect(localStorage.getItem(TOKEN_KEY)).toBe('left alone');
  });

  it('keeps other keys in local storage only', async () => {
    await storage.set('kelvoranAppVersion', '1.0.0');
    expect(localStorage.getItem('kelvoranAppVersion')).toBe('1.0.0');
    expect(await storage.get('kelvoranAppVersion')).toBe('1.0.0');
    expect(storage.getSync('kelvoranAppVersion')).toBe('1.0.0');
    await storage.remove('kelvoranAppVersion');
    expect(await storage.get('kelvoranAppVersion')).toBeNull();
    expect(native.sent).toEqual([]);
  });

  it('clear removes the native token and every local key, even when the native side fails', async () => {
    native.handle('settings.SettingsService.SetSetting', () => {
      throw new Error('disk full');
    });
    localStorage.setItem('appSettings', '{"responseFontSize":20}');
    localStorage.setItem('lastKnownDomain', 'example.org');
    await storage.clear();
    expect(nativeCalls('SetSetting').map((m) => m.args)).toEqual([['token', '']]);
    expect(localStorage.length).toBe(0);
    expect(console.error).toHaveBeenCalledWith('Error clearing storage:', expect.any(Error));
  });
});

describe('StorageService fallbacks', () => {
  it('a failing native write of the token falls back to local storage under the same key', async () => {
    native.handle('settings.SettingsService.SetSetting', () => {
      throw new Error('unsupported setting key: token');
    });
    await storage.set(TOKEN_KEY, '{"access_token":"x"}');
    expect(localStorage.getItem(TOKEN_KEY)).toBe('{"access_token":"x"}');
    expect(console.error).toHaveBeenCalledWith(`Error setting ${TOKEN_KEY}:`, expect.any(Error));
  });

  it('a failing native read of the token falls back to local storage', async () => {
    native.handle('settings.SettingsService.LoadAllSettings', () => {
      throw new Error('error reading settings file');
    });
    localStorage.setItem(TOKEN_KEY, '{"access_token":"local"}');
    expect(await storage.get(TOKEN_KEY)).toBe('{"access_token":"local"}');
    expect(await storage.getAccessToken()).toBe('local');
  });

  it('an unparseable stored token yields null and is removed', async () => {
    native.handle('settings.SettingsService.LoadAllSettings', () => {
      throw new Error('offline');
    });
    localStorage.setItem(TOKEN_KEY, '{broken');
    expect(await storage.getAccessToken()).toBeNull();
    expect(nativeCalls('SetSetting').map((m) => m.args)).toEqual([['token', '']]);
    expect(console.error).toHaveBeenCalledWith('Error getting access token:', expect.any(SyntaxError));
  });

  it('setJSON and getJSON only log on failure and yield null', async () => {
    native
      .handle('settings.SettingsService.SetSetting', () => {
        throw new Error('nope');
      })
      .handle('settings.SettingsService.LoadAllSettings', () => {
        throw new Error('nope');
      });
    await expect(storage.setJSON('hotkeys', [])).resolves.toBeUndefined();
    expect(await storage.getJSON('hotkeys')).toBeNull();
    expect(await storage.loadSettings()).toBeNull();
    expect(localStorage.length).toBe(0);
  });
});

describe('StorageService JSON values and cache', () => {
  it('setJSON stores the value as it is; getJSON treats missing, null and empty text as none', async () => {
    const list = [{ id: 'send_message', name: 'n', keys: ['Ctrl', 'Enter'], action: 'send_message', enabled: true }];
    await storage.setJSON('hotkeys', list);
    expect(nativeCalls('SetSetting')[0]!.args).toEqual(['hotkeys', list]);
    expect(await storage.getJSON('hotkeys')).toEqual(list);
    for (const value of [null, '']) {
      settings.hotkeys = value;
      storage.invalidateCache();
      expect(await storage.getJSON('hotkeys')).toBeNull();
    }
    expect(await storage.getJSON('missing')).toBeNull();
  });

  it(`reuses a native record for ${CACHE_DURATION} ms and reads again after that or after a write`, async () => {
    let now = 1_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    await storage.loadSettings();
    now += CACHE_DURATION - 1;
    await storage.getJSON('scheme');
    expect(nativeCalls('LoadAllSettings')).toHaveLength(1);

    now += 1;
    await storage.loadSettings();
    expect(nativeCalls('LoadAllSettings')).toHaveLength(2);

    await storage.set(TOKEN_KEY, JSON.stringify(token));
    expect(await storage.getAccessToken()).toBe('acc');
    expect(nativeCalls('LoadAllSettings')).toHaveLength(3);
  });

  it('does not cache a failed load', async () => {
    native.handle('settings.SettingsService.LoadAllSettings', () => {
      throw new Error('busy');
    });
    expect(await storage.loadSettings()).toBeNull();
    native.handle('settings.SettingsService.LoadAllSettings', () => settings);
    expect(await storage.loadSettings()).toEqual(settings);
  });
});
