import { injectable } from 'inversify';
import { SettingsService as NativeSettingsService, type NativeSettingKey, type NativeSettings } from '../native';
import { TOKEN_KEY } from './storageKeys';

/** How long a native settings record read is reused. */
export const CACHE_DURATION = 5000;

/**
 * Key-value storage of the page. The sign-in token goes to the native
 * settings (setting "token"); every other key to local storage. Failing
 * native calls fall back to local storage under the same key, so callers never
 * see an exception.
 */
@injectable()
export class StorageService {
  private cache: NativeSettings | null = null;
  private cacheExpiresAt = 0;

  async set(key: string, value: string): Promise<void> {
    try {
      if (key === TOKEN_KEY) {
        await NativeSettingsService.SetSetting('token', value);
      } else {
        localStorage.setItem(key, value);
      }
    } catch (err) {
      console.error(`Error setting ${key}:`, err);
      safeLocal(() => localStorage.setItem(key, value), `Error setting ${key} in local storage:`);
    } finally {
      this.invalidateCache();
    }
  }

  async get(key: string): Promise<string | null> {
    try {
      if (key === TOKEN_KEY) {
        const record = await this.loadSettingsOrThrow();
        return record?.token ? JSON.stringify(record.token) : null;
      }
      return localStorage.getItem(key);
    } catch (err) {
      console.error(`Error getting ${key}:`, err);
      return safeLocal(() => localStorage.getItem(key), `Error getting ${key} from local storage:`) ?? null;
    }
  }

  getSync(key: string): string | null {
    return safeLocal(() => localStorage.getItem(key), `Error getting ${key}:`) ?? null;
  }

  /** Local storage only (never the token), at once. */
  setSync(key: string, value: string): void {
    safeLocal(() => localStorage.setItem(key, value), `Error setting ${key}:`);
  }

  /** Local storage only (never the token), at once. */
  removeSync(key: string): void {
    safeLocal(() => localStorage.removeItem(key), `Error removing ${key}:`);
  }

  async remove(key: string): Promise<void> {
    try {
      if (key === TOKEN_KEY) {
        await NativeSettingsService.SetSetting('token', '');
      } else {
        localStorage.removeItem(key);
      }
    } catch (err) {
      console.error(`Error removing ${key}:`, err);
      safeLocal(() => localStorage.removeItem(key), `Error removing ${key} from local storage:`);
    } finally {
      this.invalidateCache();
    }
  }

  /** Clears the token in the native settings and empties local storage. */
  async clear(): Promise<void> {
    try {
      await NativeSettingsService.SetSetting('token', '');
    } catch (err) {
      console.error('Error clearing storage:', err);
    }
    safeLocal(() => localStorage.clear(), 'Error clearing storage:');
    this.invalidateCache();
  }

  /** Stores a structured value (list or record) directly as a native setting; a failure is only logged. */
  async setJSON(key: NativeSettingKey, value: unknown): Promise<void> {
    try {
      await this.storeJSON(key, value);
    } catch (err) {
      console.error(`Error setting JSON ${key}:`, err);
    }
  }

  /** As setJSON, for callers that tell the user: rejects when the native settings refused the value. */
  async storeJSON(key: NativeSettingKey, value: unknown): Promise<void> {
    try {
      await NativeSettingsService.SetSetting(key, value);
    } finally {
      this.invalidateCache();
    }
  }

  /** A member of the native settings record; null when missing, null or empty. */
  async getJSON<T = unknown>(key: string): Promise<T | null> {
    try {
      const record = (await this.loadSettings()) as Record<string, unknown> | null;
      const value = record?.[key];
      if (value === undefined || value === null || value === '') return null;
      return value as T;
    } catch (err) {
      console.error(`Error getting JSON ${key}:`, err);
      return null;
    }
  }

  async getAccessToken(): Promise<string | null> {
    const text = await this.get(TOKEN_KEY);
    if (!text) return null;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      console.error('Error getting access token:', err);
      try {
        await this.remove(TOKEN_KEY);
      } catch (removeErr) {
        console.error('Failed to clear corrupted token:', removeErr);
      }
      return null;
    }
    if (typeof parsed === 'object' && parsed !== null && 'access_token' in parsed) {
      const token = (parsed as { access_token: unknown }).access_token;
      return typeof token === 'string' && token !== '' ? token : null;
    }
    return null;
  }

  /** The native settings record, reused for CACHE_DURATION ms; null when it cannot be read. */
  async loadSettings(): Promise<NativeSettings | null> {
    try {
      return await this.loadSettingsOrThrow();
    } catch (err) {
      console.error('Error loading settings:', err);
      return null;
    }
  }

  invalidateCache(): void {
    this.cache = null;
    this.cacheExpiresAt = 0;
  }

  private async loadSettingsOrThrow(): Promise<NativeSettings | null> {
    if (this.cache && Date.now() < this.cacheExpiresAt) return this.cache;
    const record = await NativeSettingsService.LoadAllSettings();
    this.cache = record ?? null;
    this.cacheExpiresAt = Date.now() + CACHE_DURATION;
    return this.cache;
  }
}

function safeLocal<T>(action: () => T, message: string): T | undefined {
  try {
    return action();
  } catch (err) {
    console.error(message, err);
    return undefined;
  }
}
