// Typed wrappers of the native objects bound to the page. Each method returns
// a promise that settles with the native reply; a native error rejects it with
// an Error carrying the native error text.

import { nativeBridge } from './bridge';
import type { HotkeyConfig, HttpStreamRequest, NativeSettingKey, NativeSettings, SecretName, VersionInfo } from './types';

function call<T>(object: string, method: string, ...args: unknown[]): Promise<T> {
  return nativeBridge().call<T>(object, method, args);
}

export const App = {
  /** Sends a named event with one data value through the native side. */
  EmitEvent: (name: string, data: unknown): Promise<void> => call('main.App', 'EmitEvent', name, data),
  GetHotkeys: (): Promise<HotkeyConfig[]> => call('main.App', 'GetHotkeys'),
  UpdateHotkeys: (list: HotkeyConfig[]): Promise<void> => call('main.App', 'UpdateHotkeys', list),
  /** Port of the local service the native layer is listening on. */
  LocalServicePort: (): Promise<number> => call('main.App', 'LocalServicePort'),
  /** Before the sign-in page opens: the code link that returns must carry this state. */
  /** Answers the sign-in's PKCE challenge: `{codeChallenge, codeChallengeMethod}`. */
  AnnounceSignInState: (state: string): Promise<unknown> => call('main.App', 'AnnounceSignInState', state),
  /** The program's window: asks where to save and writes the text there; the path, or null when cancelled. */
  SaveTextFile: (name: string, content: string): Promise<string | null> => call('main.App', 'SaveTextFile', name, content),
  /**
   * Starts an HTTP request in the native layer; settles once it is accepted.
   * Its progress arrives as "http_stream" events for this page (see nativeFetch.ts).
   */
  HttpStreamStart: (id: string, request: HttpStreamRequest): Promise<void> =>
    call('main.App', 'HttpStreamStart', id, request),
  /** Ends a native request; true when it was still running. */
  HttpStreamCancel: (id: string): Promise<boolean> => call('main.App', 'HttpStreamCancel', id),
};

export const AppInfo = {
  AppVersionInfo: (): Promise<VersionInfo> => call('info.AppInfo', 'AppVersionInfo'),
};

export const SettingsService = {
  LoadAllSettings: (): Promise<NativeSettings> => call('settings.SettingsService', 'LoadAllSettings'),
  SaveSettings: (settings: NativeSettings): Promise<void> =>
    call('settings.SettingsService', 'SaveSettings', settings),
  GetSetting: (key: NativeSettingKey): Promise<string> => call('settings.SettingsService', 'GetSetting', key),
  SetSetting: (key: NativeSettingKey, value: unknown): Promise<void> =>
    call('settings.SettingsService', 'SetSetting', key, value),
  CheckOrDeleteSettings: (): Promise<void> => call('settings.SettingsService', 'CheckOrDeleteSettings'),
};

/**
 * The platform's protected storage for the page's secrets. Without it the
 * calls reject with a message for the user; nothing is kept in the clear.
 */
export const SecretStore = {
  Store: (name: SecretName, value: string): Promise<void> => call('secrets.SecretStore', 'Store', name, value),
  /** The stored value, or null when none is stored. */
  Lookup: (name: SecretName): Promise<string | null> => call('secrets.SecretStore', 'Lookup', name),
  /** True when a value was removed. */
  Clear: (name: SecretName): Promise<boolean> => call('secrets.SecretStore', 'Clear', name),
};
