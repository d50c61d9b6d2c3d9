import { inject, injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';
import { TYPES } from '../di/types';
import { STORAGE_KEYS } from '../services/storageKeys';
import type { StorageService } from '../services/StorageService';

export const DEFAULT_RESPONSE_FONT_SIZE = 16;

/** Preferences of the page, kept in local storage under "appSettings". */
@injectable()
export class SettingsStore {
  responseFontSize = DEFAULT_RESPONSE_FONT_SIZE;
  /** The microphone roles' sound passes echo suppression against the other parties' sound (from the next start of a role). */
  echoSuppression = true;
  /**
   * "Быстрый ответ": an auto-sent phrase whose text has stopped changing while
   * its speaker has gone quiet is sent before the recognizer's pause ends.
   */
  quickAnswer = true;

  constructor(@inject(TYPES.StorageService) private readonly storage: StorageService) {
    makeAutoObservable<SettingsStore, 'storage'>(this, { storage: false });
    this.loadSettings();
  }

  setResponseFontSize(size: number): void {
    this.responseFontSize = size;
    this.saveSettings();
  }

  setEchoSuppression(enabled: boolean): void {
    this.echoSuppression = enabled;
    this.saveSettings();
  }

  setQuickAnswer(enabled: boolean): void {
    this.quickAnswer = enabled;
    this.saveSettings();
  }

  saveSettings(): void {
    this.storage.setSync(
      STORAGE_KEYS.appSettings,
      JSON.stringify({ responseFontSize: this.responseFontSize, echoSuppression: this.echoSuppression, quickAnswer: this.quickAnswer }),
    );
  }

  loadSettings(): void {
    const text = this.storage.getSync(STORAGE_KEYS.appSettings);
    if (!text) return;
    try {
      const saved = JSON.parse(text) as { responseFontSize?: unknown; echoSuppression?: unknown; quickAnswer?: unknown };
      if (typeof saved?.responseFontSize === 'number' && saved.responseFontSize !== 0) {
        this.responseFontSize = saved.responseFontSize;
      }
      if (typeof saved?.echoSuppression === 'boolean') this.echoSuppression = saved.echoSuppression;
      if (typeof saved?.quickAnswer === 'boolean') this.quickAnswer = saved.quickAnswer;
    } catch (err) {
      console.error('Failed to load settings:', err);
    }
  }
}
