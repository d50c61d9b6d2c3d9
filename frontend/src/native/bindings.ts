// Typed wrappers of the native objects bound to the page. Each method returns
// a promise that settles with the native reply; a native error rejects it with
// an Error carrying the native error text.

import { nativeBridge } from './bridge';
import type { HotkeyConfig, NativeSettingKey, NativeSettings, VersionInfo } from './types';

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
  AnnounceSignInState: (state: string): Promise<void> => call('main.App', 'AnnounceSignInState', state),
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
