import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import { App, EventsOn, type HotkeyConfig } from '../native';
import { STORAGE_KEYS } from './storageKeys';
import type { StorageService } from './StorageService';

export type { HotkeyConfig };
export type HotkeyHandler = () => void;

export const MODIFIER_KEYS: readonly string[] = ['Ctrl', 'Alt', 'Shift', 'Cmd', 'Meta'];

export const MAIN_KEYS: readonly string[] = [
  'Enter',
  'Space',
  'Tab',
  'Escape',
  'Delete',
  'Backspace',
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`),
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Up',
  'Down',
  'Left',
  'Right',
  ...Array.from({ length: 26 }, (_, i) => String.fromCharCode(65 + i)),
  ...Array.from({ length: 10 }, (_, i) => String(i)),
];

const DEFAULT_HOTKEYS: readonly HotkeyConfig[] = [
  { id: 'send_message', name: 'Отправить сообщение', keys: ['Ctrl', 'Enter'], action: 'send_message', enabled: true },
  { id: 'delete_all_messages', name: 'Удалить все сообщения', keys: ['Ctrl', 'Shift', 'Delete'], action: 'delete_all_messages', enabled: true },
  { id: 'toggle_audio_input', name: 'Отключить/включить устройства ввода', keys: ['Ctrl', 'Shift', 'M'], action: 'toggle_audio_input', enabled: true },
];

/** A fresh copy of the default list. */
export function defaultHotkeys(): HotkeyConfig[] {
  return DEFAULT_HOTKEYS.map((h) => ({ ...h, keys: [...h.keys] }));
}

/** True when the names hold at least one modifier and at least one main key. */
export function isValidCombination(keys: readonly string[]): boolean {
  return keys.some((k) => MODIFIER_KEYS.includes(k)) && keys.some((k) => MAIN_KEYS.includes(k));
}

function isText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/**
 * Keeps the usable entries in their order: an entry needs an id, a name, an
 * action and a non-empty list of key names holding a modifier and a main key.
 * Repeated key names are reduced to their first occurrence. Every drop and
 * repair is reported on the console.
 */
export function validateHotkeys(list: readonly unknown[]): HotkeyConfig[] {
  const kept: HotkeyConfig[] = [];
  list.forEach((item, index) => {
    const entry = (typeof item === 'object' && item !== null ? item : {}) as Partial<Record<keyof HotkeyConfig, unknown>>;
    const label = isText(entry.id) ? `"${entry.id}"` : `#${index}`;
    if (!isText(entry.id) || !isText(entry.name) || !isText(entry.action) || entry.keys === undefined || entry.keys === null) {
      console.warn(`Hotkey ${label} skipped: no id, name, keys or action`);
      return;
    }
    const keys = entry.keys;
    if (!Array.isArray(keys) || keys.length === 0 || !keys.every((k) => typeof k === 'string')) {
      console.warn(`Hotkey ${label} skipped: keys must be a non-empty list of key names`);
      return;
    }
    if (!isValidCombination(keys)) {
      console.warn(`Hotkey ${label} skipped: a modifier and a main key are needed, got [${keys.join(', ')}]`);
      return;
    }
    const unique = [...new Set(keys)];
    if (unique.length !== keys.length) {
      console.warn(`Hotkey ${label}: repeated keys removed, [${keys.join(', ')}] → [${unique.join(', ')}]`);
    }
    // The native side accepts only true or false here; anything else counts as off.
    if (typeof entry.enabled !== 'boolean') {
      console.warn(`Hotkey ${label}: enabled is not set, the hotkey is off`);
    }
    kept.push({ id: entry.id, name: entry.name, keys: unique, action: entry.action, enabled: entry.enabled === true });
  });
  return kept;
}

/** The name a hotkey uses for the key of a keyboard event. */
export function normalizeKey(key: string): string {
  if (key === 'Control') return 'Ctrl';
  if (key === 'Meta') return 'Cmd';
  if (key.length === 1) return key.toUpperCase();
  return key;
}

function sameKeys(keys: readonly string[], active: ReadonlySet<string>): boolean {
  return keys.length === active.size && keys.every((k) => active.has(k));
}

/**
 * The page's keyboard commands. Owns the list of combinations (kept in the
 * settings file under "hotkeys" and handed to the native global hotkeys, so
 * that sending also works while the window is in the background), watches the
 * keys pressed inside the window, and runs the handler the screen shown has
 * registered for the command.
 */
@injectable()
export class HotkeyService {
  private hotkeys: HotkeyConfig[] = defaultHotkeys();
  private readonly handlers = new Map<string, HotkeyHandler>();
  private readonly activeKeys = new Set<string>();
  private initialized = false;
  private destroyed = false;
  private stopNativeEvents: (() => void) | null = null;

  /** Settles when start-up has finished. */
  readonly ready: Promise<void>;

  constructor(@inject(TYPES.StorageService) private readonly storage: StorageService) {
    this.ready = this.start();
  }

  get isInitialized(): boolean {
    return this.initialized;
  }

  registerHandler(action: string, handler: HotkeyHandler): void {
    this.handlers.set(action, handler);
  }

  unregisterHandler(action: string): void {
    this.handlers.delete(action);
  }

  getHotkeys(): HotkeyConfig[] {
    return this.hotkeys.map((h) => ({ ...h, keys: [...h.keys] }));
  }

  /**
   * Validates and stores the list, then hands it to the native layer without
   * waiting for it. Rejects when the list could not be stored; then the
   * previous list stays in force, here and in the native layer.
   */
  async updateHotkeys(list: readonly HotkeyConfig[]): Promise<void> {
    const previous = this.hotkeys;
    this.hotkeys = validateHotkeys(list);
    try {
      await this.storage.storeJSON(STORAGE_KEYS.hotkeys, validateHotkeys(this.hotkeys));
    } catch (err) {
      console.error('Error saving hotkeys:', err);
      this.hotkeys = previous;
      throw err;
    }
    void this.syncNative();
  }

  refreshHotkeys(): Promise<void> {
    return this.load();
  }

  destroy(): void {
    this.destroyed = true;
    document.removeEventListener('keydown', this.onKeyDown);
    document.removeEventListener('keyup', this.onKeyUp);
    window.removeEventListener('blur', this.onBlur);
    this.stopNativeEvents?.();
    this.stopNativeEvents = null;
    this.handlers.clear();
    this.activeKeys.clear();
  }

  private async start(): Promise<void> {
    await this.load();
    if (this.destroyed) return;
    document.addEventListener('keydown', this.onKeyDown);
    document.addEventListener('keyup', this.onKeyUp);
    // Keys released while another window has the focus never report their key-up.
    window.addEventListener('blur', this.onBlur);
    this.stopNativeEvents = EventsOn('hotkey_pressed', this.onNativeHotkey);
    this.initialized = true;
    void this.syncNative();
  }

  private async load(): Promise<void> {
    try {
      const stored = await this.storage.getJSON<unknown>(STORAGE_KEYS.hotkeys);
      if (!Array.isArray(stored)) {
        this.hotkeys = defaultHotkeys();
        void this.save();
        return;
      }
      const list = validateHotkeys(stored);
      const missing = defaultHotkeys().filter((d) => !list.some((h) => h.id === d.id));
      this.hotkeys = [...list, ...missing];
      if (missing.length > 0) void this.save();
    } catch (err) {
      console.error('Error loading hotkeys:', err);
      this.hotkeys = defaultHotkeys();
      void this.save();
    }
  }

  private async save(): Promise<void> {
    try {
      await this.storage.setJSON(STORAGE_KEYS.hotkeys, validateHotkeys(this.hotkeys));
    } catch (err) {
      console.error('Error saving hotkeys:', err);
    }
  }

  private async syncNative(): Promise<void> {
    if (typeof App.UpdateHotkeys !== 'function') return;
    try {
      await App.UpdateHotkeys(this.getHotkeys());
    } catch (err) {
      // An older native layer without the method: the window keys still work.
      if (err instanceof Error && err.message.startsWith('unknown method')) return;
      console.error('Error syncing hotkeys with the native layer:', err);
    }
  }

  private readonly onKeyDown = (event: KeyboardEvent): void => {
    if (!this.initialized) return;
    this.activeKeys.add(normalizeKey(event.key));
    const hotkey = this.hotkeys.find((h) => h.enabled && sameKeys(h.keys, this.activeKeys));
    if (!hotkey) return;
    event.preventDefault();
    event.stopPropagation();
    this.handlers.get(hotkey.action)?.();
  };

  private readonly onKeyUp = (event: KeyboardEvent): void => {
    if (!this.initialized) return;
    this.activeKeys.delete(normalizeKey(event.key));
  };

  private readonly onBlur = (): void => {
    this.activeKeys.clear();
  };

  private readonly onNativeHotkey = (data?: { action?: unknown }): void => {
    if (typeof data?.action !== 'string') return;
    this.handlers.get(data.action)?.();
  };
}
