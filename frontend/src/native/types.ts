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

/** A request the native layer makes for the page (main.App.HttpStreamStart). */
export interface HttpStreamRequest {
  url: string;
  method?: string;
  /** Field names and values; connection and framing fields are left to the native side. */
  headers?: Record<string, string>;
  /** A body of text, sent as UTF-8. */
  body?: string;
  /** A body of bytes, in base64. */
  bodyBase64?: string;
}

/** Progress of a native request, as the "http_stream" event's one argument. */
export type HttpStreamEvent =
  | { id: string; kind: 'head'; status: number; statusText: string; headers: Array<[string, string]> }
  | { id: string; kind: 'chunk'; /** bytes of the body, in base64 */ data: string }
  | { id: string; kind: 'end' }
  | { id: string; kind: 'error'; message: string };

/** Names the native secret store keeps. */
export type SecretName = 'customLlmApiKey';
