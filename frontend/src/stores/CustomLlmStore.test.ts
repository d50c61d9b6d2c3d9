import { describe, expect, it, vi } from 'vitest';
import { NotifierService } from '../services/NotifierService';
import { SecretService } from '../services/SecretService';
import { StorageService } from '../services/StorageService';
import { installFakeNative } from '../test/fakeNative';
import { AppStore } from './AppStore';
import { CustomLlmStore } from './CustomLlmStore';

// The own endpoint's key lives only in the secret store; what the page uses is what the store holds.

describe('CustomLlmStore keeping the API key', () => {
  it.each<[string, boolean, string, string]>([
    ['the secret store keeps the new key: it is used', true, 'sk-new', ''],
    ['the secret store refuses it: the key it holds stays in use, the user is told why', false, 'sk-old', 'no secret service is running'],
  ])('%s', async (_title, accepts, inUse, notice) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const kept = new Map<string, string>([['customLlmApiKey', 'sk-old']]);
    installFakeNative()
      .handle('secrets.SecretStore.Lookup', (name: string) => kept.get(name) ?? null)
      .handle('secrets.SecretStore.Store', (name: string, value: string) => {
        if (!accepts) throw new Error('no secret service is running');
        kept.set(name, value);
      });
    const appStore = new AppStore();
    const store = new CustomLlmStore(new StorageService(), new NotifierService(appStore), new SecretService());
    await store.keyLoaded;
    expect(await store.setCustomLlm('http://127.0.0.1:9', 'sk-new')).toBe(accepts);
    expect(store.getCustomLlm()).toMatchObject({ baseUrl: 'http://127.0.0.1:9', apiKey: inUse });
    expect(kept.get('customLlmApiKey')).toBe(inUse);
    expect(appStore.informer.show ? appStore.informer.msg : '').toBe(notice);
    expect(localStorage.getItem('customLlmApiKey')).toBeNull();
  });
});
