// The only way the rest of the page reaches the native layer.
export { App, AppInfo, SecretStore, SettingsService } from './bindings';
export { nativeFetch } from './nativeFetch';
export { BrowserOpenURL, EventsEmit, EventsOff, EventsOn } from './runtime';
export { setTransportForTests, type EventHandler } from './bridge';
export type { BridgeTransport, TransportSink } from './bridgeTransport';
export { inProgramWindow } from './transports';
export type {
  HotkeyConfig,
  HttpStreamEvent,
  HttpStreamRequest,
  NativeSettingKey,
  NativeSettings,
  NativeToken,
  SecretName,
  VersionInfo,
} from './types';
