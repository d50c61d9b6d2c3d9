import { beforeEach, describe, expect, it, vi } from 'vitest';
import { StorageService } from '../services/StorageService';
import { installFakeNative } from '../test/fakeNative';
import { SettingsStore } from './SettingsStore';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('SettingsStore', () => {
  it.each([
    ['nothing stored', null, 16],
    ['a stored size', '{"responseFontSize":22}', 22],
    ['size 0', '{"responseFontSize":0}', 16],
    ['unparseable text', '{oops', 16],
  ])('starts from %s', (_name, stored, size) => {
    if (stored !== null) localStorage.setItem('appSettings', stored);
    expect(new SettingsStore(new StorageService()).responseFontSize).toBe(size);
  });

  it('saves at once, and a cleared storage brings the size back to 16', async () => {
    installFakeNative().handle('settings.SettingsService.SetSetting', () => undefined);
    const storage = new StorageService();
    new SettingsStore(storage).setResponseFontSize(28);
    expect(JSON.parse(localStorage.getItem('appSettings')!)).toEqual({ responseFontSize: 28 });
    expect(new SettingsStore(storage).responseFontSize).toBe(28);
    await storage.clear();
    expect(new SettingsStore(storage).responseFontSize).toBe(16);
  });
});
