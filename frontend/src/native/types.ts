// Records exchanged with the native layer. Key spelling follows the JSON the
// native side produces, so these types are the page's view of that JSON.

/** One hotkey definition, the same record on both sides. */
export interface HotkeyConfig {
  id: string;
  name: string;
  keys: string[];
  action: string;
  enabled: boolean;
}

/** Version record of the build. */
export interface VersionInfo {
  Version: string;
  Commit: string;
  BuildDate: string;
}

/** OAuth token as the settings file keeps it. */
export interface NativeToken {
  access_token: string;
  refresh_token: string;
  scope: string;
  id_token: string;
  token_type: string;
  expires_in: number;
}

/** The stored settings record; derived addresses never cross the bridge. */
export interface NativeSettings {
  baseDomain: string;
  scheme: string;
  token?: NativeToken;
  hotkeys?: unknown;
}

/** Keys the native settings store accepts in GetSetting / SetSetting. */
export type NativeSettingKey = 'baseDomain' | 'scheme' | 'token' | 'hotkeys';
