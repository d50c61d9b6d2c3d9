import { inject, injectable } from 'inversify';
import { makeAutoObservable, runInAction } from 'mobx';
import { TYPES } from '../di/types';
import type { NotifierService } from '../services/NotifierService';
import type { SecretService } from '../services/SecretService';
import { STORAGE_KEYS } from '../services/storageKeys';
import type { StorageService } from '../services/StorageService';
import { errorMessage } from '../values';

/** The name of the API key in the platform's secret store. */
export const API_KEY_SECRET = 'customLlmApiKey';
export const DEFAULT_TEMPERATURE = 1;

export interface CustomLlm {
  baseUrl: string;
  apiKey: string;
  apiPath: string;
  enabled: boolean;
  modelId: string;
  temperature: number;
}

/**
 * The user's own OpenAI-compatible model endpoint. Everything but the API key
 * lives in local storage; the key lives only in the platform's secret store.
 * Both are reached through their services.
 */
@injectable()
export class CustomLlmStore {
  baseUrl: string;
  apiKey = '';
  apiPath: string;
  modelId: string;
  temperature: number;
  enabled: boolean;
  /** Settles once the key has been read from the secret store (or moved there). */
  readonly keyLoaded: Promise<void>;

  constructor(
    @inject(TYPES.StorageService) private readonly storage: StorageService,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    @inject(TYPES.SecretService) private readonly secrets: SecretService,
  ) {
    this.baseUrl = storage.getSync(STORAGE_KEYS.customLlmBaseUrl) ?? '';
    this.apiPath = storage.getSync(STORAGE_KEYS.customLlmApiPath) ?? '';
    this.modelId = storage.getSync(STORAGE_KEYS.customLlmModelId) ?? '';
    const temperature = storage.getSync(STORAGE_KEYS.customLlmTemperature);
    const parsed = temperature === null ? NaN : Number.parseFloat(temperature);
    this.temperature = Number.isFinite(parsed) ? parsed : DEFAULT_TEMPERATURE;
    this.enabled = storage.getSync(STORAGE_KEYS.customLlmEnabled) === 'true';
    makeAutoObservable<CustomLlmStore, 'storage' | 'notifier' | 'secrets'>(this, { storage: false, notifier: false, secrets: false, keyLoaded: false });
    this.keyLoaded = this.loadKey();
  }

  getCustomLlm(): CustomLlm {
    return {
      baseUrl: this.baseUrl,
      apiKey: this.apiKey,
      apiPath: this.apiPath,
      enabled: this.enabled,
      modelId: this.modelId,
      temperature: this.temperature,
    };
  }

  /**
   * Stores base URL and key, and the path when given. Resolves false when the
   * key could not be kept in the secret store; then the key in use stays the
   * one the secret store holds, not the one typed.
   */
  async setCustomLlm(baseUrl: string, apiKey: string, apiPath?: string): Promise<boolean> {
    this.baseUrl = baseUrl;
    this.storage.setSync(STORAGE_KEYS.customLlmBaseUrl, baseUrl);
    if (apiPath !== undefined) this.setApiPath(apiPath);
    const kept = await this.storeKey(apiKey);
    if (kept) {
      runInAction(() => {
        this.apiKey = apiKey;
      });
    }
    return kept;
  }

  setApiPath(path: string): void {
    this.apiPath = path;
    this.storage.setSync(STORAGE_KEYS.customLlmApiPath, path);
  }
  getApiPath(): string {
    return this.apiPath;
  }
  setModelId(id: string): void {
    this.modelId = id;
    this.storage.setSync(STORAGE_KEYS.customLlmModelId, id);
  }
  getModelId(): string {
    return this.modelId;
  }
  setTemperature(value: number): void {
    this.temperature = value;
    this.storage.setSync(STORAGE_KEYS.customLlmTemperature, String(value));
  }
  getTemperature(): number {
    return this.temperature;
  }
  setEnabled(flag: boolean): void {
    this.enabled = flag;
    this.storage.setSync(STORAGE_KEYS.customLlmEnabled, flag ? 'true' : 'false');
  }

  async resetStore(): Promise<void> {
    this.baseUrl = '';
    this.apiKey = '';
    this.apiPath = '';
    this.modelId = '';
    this.enabled = false;
    this.temperature = DEFAULT_TEMPERATURE;
    for (const key of [
      STORAGE_KEYS.customLlmBaseUrl,
      STORAGE_KEYS.customLlmApiPath,
      STORAGE_KEYS.customLlmModelId,
      STORAGE_KEYS.customLlmTemperature,
      STORAGE_KEYS.customLlmEnabled,
      STORAGE_KEYS.customLlmApiKey,
    ]) {
      this.storage.removeSync(key);
    }
    await this.storeKey('');
  }

  private async storeKey(apiKey: string): Promise<boolean> {
    try {
      if (apiKey) await this.secrets.store(API_KEY_SECRET, apiKey);
      else await this.secrets.clear(API_KEY_SECRET);
      return true;
    } catch (err) {
      console.error('Error keeping the API key in the secret store:', errorMessage(err));
      this.notifier.setLLMError(errorMessage(err));
      return false;
    }
  }

  private async loadKey(): Promise<void> {
    // A key from an older build, in plain form: moved to the secret store, and
    // removed from local storage once the secret store holds it.
    const plain = this.storage.getSync(STORAGE_KEYS.customLlmApiKey);
    if (plain) {
      runInAction(() => {
        this.apiKey = plain;
      });
      if (await this.storeKey(plain)) this.storage.removeSync(STORAGE_KEYS.customLlmApiKey);
      return;
    }
    try {
      const stored = await this.secrets.lookup(API_KEY_SECRET);
      runInAction(() => {
        this.apiKey = stored ?? '';
      });
    } catch (err) {
      console.error('Error reading the API key from the secret store:', errorMessage(err));
    }
  }
}
