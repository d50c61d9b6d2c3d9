// The only way the rest of the page reaches the native layer.
export { App, AppInfo, SettingsService } from './bindings';
export { BrowserOpenURL, EventsEmit, EventsOff, EventsOn } from './runtime';
export { setTransportForTests, type BridgeTransport, type EventHandler, type TransportSink } from './bridge';
export type { HotkeyConfig, NativeSettingKey, NativeSettings, NativeToken, VersionInfo } from './types';
