import { beforeEach, describe, expect, it, vi } from 'vitest';
import { StorageService } from '../services/StorageService';
import { installFakeNative } from '../test/fakeNative';
import { SettingsStore } from './SettingsStore';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('SettingsStore', () => {
  it.each([
    ['nothing stored', null, 16, true, true],
    ['a stored size', '{"responseFontSize":22}', 22, true, true],
    ['size 0', '{"responseFontSize":0}', 16, true, true],
    ['echo suppression turned off', '{"responseFontSize":20,"echoSuppression":false}', 20, false, true],
    ['echo suppression of another type', '{"echoSuppression":"off"}', 16, true, true],
    ['the quick answer turned off', '{"quickAnswer":false}', 16, true, false],
    ['unparseable text', '{oops', 16, true, true],
  ])('starts from %s', (_name, stored, size, echo, quick) => {
    if (stored !== null) localStorage.setItem('appSettings', stored);
    const settings = new SettingsStore(new StorageService());
    expect([settings.responseFontSize, settings.echoSuppression, settings.quickAnswer]).toEqual([size, echo, quick]);
  });

  it('saves at once, and a cleared storage brings the size back to 16', async () => {
    installFakeNative().handle('settings.SettingsService.SetSetting', () => undefined);
    const storage = new StorageService();
    new SettingsStore(storage).setResponseFontSize(28);
    expect(JSON.parse(localStorage.getItem('appSettings')!)).toEqual({ responseFontSize: 28, echoSuppression: true, quickAnswer: true });
    expect(new SettingsStore(storage).responseFontSize).toBe(28);
    await storage.clear();
    expect(new SettingsStore(storage).responseFontSize).toBe(16);
  });
});
