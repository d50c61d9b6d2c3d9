import { AppInfo } from './native';
import type { AppStore } from './stores/AppStore';
import type { StorageService } from './services/StorageService';
import { STORAGE_KEYS } from './services/storageKeys';

/**
 * Asks the native layer for the application version; on success stores it in
 * local storage (the support widget reads it there) and in AppStore. A failed
 * request leaves both untouched.
 */
export async function loadAppVersion(appStore: AppStore, storage: StorageService): Promise<void> {
  let version: unknown;
  try {
    version = (await AppInfo.AppVersionInfo())?.Version;
  } catch (err) {
    console.error('Error fetching app version:', err);
    return;
  }
  if (typeof version !== 'string') {
    console.error('Error fetching app version: reply has no Version text');
    return;
  }
  await storage.set(STORAGE_KEYS.appVersion, version);
  appStore.setAppVersion(version);
}
