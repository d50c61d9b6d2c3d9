import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deployment } from '../deployment';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { DOMAIN_RELOAD_DELAY, SettingsService } from './SettingsService';
import { StorageService } from './StorageService';

let native: FakeNative;
let record: Record<string, unknown> | null;
let reloads: number;

function start(): SettingsService {
  return new SettingsService(new StorageService());
}

beforeEach(() => {
  record = { baseDomain: deployment.baseDomain, scheme: deployment.scheme };
  native = installFakeNative()
    .handle('settings.SettingsService.LoadAllSettings', () => structuredClone(record))
    .handle('settings.SettingsService.SetSetting', (key: string, value: unknown) => {
      record = { ...(record ?? {}), [key]: value };
    });
  reloads = 0;
  SettingsService.reloadPage = () => {
    reloads += 1;
  };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('SettingsService', () => {
  it('derives every service address from the loaded record', async () => {
    record = { baseDomain: 'example.org', scheme: 'https', hotkeys: [] };
    localStorage.setItem('lastKnownDomain', 'example.org');
    const s = start();
    await s.ready;
    expect(s.loaded).toBe(true);
    expect({
      api: s.apiServer,
      auth: s.authServer,
      refresh: s.refreshEndpoint,
      payment: s.paymentCallback,
      code: s.codeCallback,
      client: s.clientID,
    }).toEqual({
      api: 'https://api.example.org',
      auth: 'https://auth.example.org',
      refresh: 'https://auth.example.org/api/login/oauth/refresh_token',
      payment: 'kelvoran://payment/callback',
      code: 'kelvoran://exchangeToken/callback',
      client: 'kelvoran_app',
    });
    expect(s.clientSecret).toMatch(/^[0-9a-f]{40}$/);
    expect(reloads).toBe(0);
  });

  it('writes the defaults, base domain then scheme, when the native record is empty or cannot be read', async () => {
    for (const failing of [false, true]) {
      native.sent.length = 0;
      record = failing ? null : {};
      if (failing) native.handle('settings.SettingsService.LoadAllSettings', () => { throw new Error('gone'); });
      const s = start();
      await s.ready;
      expect(native.calls('settings.SettingsService', 'SetSetting').map((c) => c.args)).toEqual([
        ['baseDomain', deployment.baseDomain],
        ['scheme', deployment.scheme],
      ]);
      expect(s.settings).toEqual({ baseDomain: deployment.baseDomain, scheme: deployment.scheme });
      expect(s.loaded).toBe(true);
    }
  });

  it('reloads the page once, after a second, when the base domain was changed, and settles after the reload', async () => {
    vi.useFakeTimers();
    localStorage.setItem('lastKnownDomain', 'old.example');
    record = { baseDomain: 'new.example', scheme: 'https' };
    const first = start();
    expect(first.settings.baseDomain).toBe('old.example');  // the last known domain, until the load
    await first.ready;
    expect(first.apiServer).toBe('https://api.new.example');
    expect(localStorage.getItem('lastKnownDomain')).toBe('new.example');
    expect(localStorage.getItem('domainChangeHandled')).toBe('true');
    vi.advanceTimersByTime(DOMAIN_RELOAD_DELAY - 1);
    expect(reloads).toBe(0);
    vi.advanceTimersByTime(1);
    expect(reloads).toBe(1);

    // The reloaded page: the new domain at once, the flag consumed, no second reload.
    const second = start();
    expect(second.settings.baseDomain).toBe('new.example');
    expect(second.domainChangeHandled).toBe(true);
    expect(localStorage.getItem('domainChangeHandled')).toBeNull();
    await second.ready;
    vi.advanceTimersByTime(5 * DOMAIN_RELOAD_DELAY);
    expect(reloads).toBe(1);
  });

  it('compares with the built-in domain on a first start: the same domain means no reload', async () => {
    vi.useFakeTimers();
    const s = start();
    await s.ready;
    vi.advanceTimersByTime(5 * DOMAIN_RELOAD_DELAY);
    expect(reloads).toBe(0);
    expect(localStorage.getItem('lastKnownDomain')).toBe(deployment.baseDomain);
  });
});
