import { inject, injectable } from 'inversify';
import { makeAutoObservable, runInAction } from 'mobx';
import { deployment } from '../deployment';
import { SettingsService as NativeSettingsService, type NativeToken } from '../native';
import { TYPES } from '../di/types';
import { STORAGE_KEYS } from './storageKeys';
import type { StorageService } from './StorageService';

/** The page's settings record: where the service is, and the stored token. */
export interface Settings {
  baseDomain: string;
  scheme: string;
  token?: NativeToken;
  [other: string]: unknown;
}

export const PROTOCOL = 'kelvoran';
export const CODE_CALLBACK = 'kelvoran://exchangeToken/callback';
export const CLIENT_ID = 'kelvoran_app';

/** How long after a change of base domain the page reloads. */
export const DOMAIN_RELOAD_DELAY = 1000;

/**
 * Loads the settings record from the native settings at creation, writes the
 * defaults when there are none, and reloads the page once when the base
 * domain has changed since the last load. The service addresses are derived
 * from the record on every read.
 */
@injectable()
export class SettingsService {
  settings: Settings = { baseDomain: deployment.baseDomain, scheme: deployment.scheme };
  loaded = false;
  domainChangeHandled = false;

  /** Reloads the page (replaced in tests). */
  static reloadPage: () => void = () => window.location.reload();

  /** Settles when the first load has finished. */
  readonly ready: Promise<void>;

  constructor(@inject(TYPES.StorageService) private readonly storage: StorageService) {
    makeAutoObservable<SettingsService, 'storage'>(this, { storage: false, ready: false });
    const last = localStorage.getItem(STORAGE_KEYS.lastKnownDomain);
    if (last) this.settings = { ...this.settings, baseDomain: last };
    const current = localStorage.getItem(STORAGE_KEYS.currentDomain);
    if (localStorage.getItem(STORAGE_KEYS.domainChangeHandled) === 'true' && current) {
      localStorage.removeItem(STORAGE_KEYS.domainChangeHandled);
      this.domainChangeHandled = true;
      this.settings = { ...this.settings, baseDomain: current };
    }
    this.ready = this.load();
  }

  get protocol(): string {
    return PROTOCOL;
  }
  get apiServer(): string {
    return `${this.settings.scheme}://api.${this.settings.baseDomain}`;
  }
  get authServer(): string {
    return `${this.settings.scheme}://auth.${this.settings.baseDomain}`;
  }
  get paymentCallback(): string {
    return `${PROTOCOL}://payment/callback`;
  }
  get refreshEndpoint(): string {
    return `${this.authServer}/api/login/oauth/refresh_token`;
  }
  get codeCallback(): string {
    return CODE_CALLBACK;
  }
  get clientID(): string {
    return CLIENT_ID;
  }
  get clientSecret(): string {
    return deployment.clientSecret;
  }

  async load(): Promise<void> {
    try {
      const record = (await NativeSettingsService.LoadAllSettings()) as Settings | null;
      if (record && typeof record === 'object' && Object.keys(record).length > 0) {
        const loaded: Settings = { ...record };
        const last = localStorage.getItem(STORAGE_KEYS.lastKnownDomain);
        const changed = loaded.baseDomain !== (last ?? this.settings.baseDomain);
        localStorage.setItem(STORAGE_KEYS.lastKnownDomain, loaded.baseDomain);
        runInAction(() => {
          this.settings = loaded;
        });
        if (changed && !this.domainChangeHandled) {
          runInAction(() => {
            this.domainChangeHandled = true;
          });
          localStorage.setItem(STORAGE_KEYS.domainChangeHandled, 'true');
          localStorage.setItem(STORAGE_KEYS.currentDomain, loaded.baseDomain);
          setTimeout(() => SettingsService.reloadPage(), DOMAIN_RELOAD_DELAY);
        }
      } else {
        console.log('Failed to load settings. Using default settings...');
        await this.createDefaults();
      }
    } catch (err) {
      console.error('Error loading settings:', err);
      await this.createDefaults();
    } finally {
      runInAction(() => {
        this.loaded = true;
      });
      this.storage.invalidateCache();
    }
  }

  private async createDefaults(): Promise<void> {
    try {
      await NativeSettingsService.SetSetting('baseDomain', deployment.baseDomain);
      await NativeSettingsService.SetSetting('scheme', deployment.scheme);
      runInAction(() => {
        this.settings = { baseDomain: deployment.baseDomain, scheme: deployment.scheme };
      });
    } catch (err) {
      console.error('Error creating default settings:', err);
    }
  }
}
