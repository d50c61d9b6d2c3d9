// The messages of the native layer's local WebSocket service, as the page
// sees them: audio devices, recognition sessions and their results, and the
// MCP relay. Stores and services both speak in these types; the client that
// sends and receives them is services/LocalServerService.

/** A rejection of a request: the service's error record, or one of the client's own. */
export interface LocalServiceError {
  message: string;
  description?: string;
}

export type DeviceType = 'INPUT' | 'LOOPBACK';

export interface AudioDevice {
  deviceId: string;
  name: string;
  type: DeviceType;
  /** Absent in the answer of `audioGetDefaultDevice`. */
  default?: boolean;
}

export interface DevicesReply {
  devices: AudioDevice[];
}

export interface ServiceInfo {
  name: string;
  version: string;
  commit: string;
  buildDate: string;
}

export interface SessionReply {
  sessionId: string;
}

export interface RecognitionText {
  text: string;
}

/** One recognition event: at most one of the three texts is non-empty. */
export interface RecognitionResult {
  partial: RecognitionText;
  final: RecognitionText;
  finalRefinement: RecognitionText;
}

/** Options of a recognition session; `token` is the cloud recognition token and must never be logged. */
export interface RecognitionOptions {
  token?: string;
  languages?: string[];
  [key: string]: unknown;
}

export type RecognitionCallback = (result: RecognitionResult) => void;
/** Receives one MCP message (a parsed JSON-RPC value) of a session. */
export type McpCallback = (message: unknown) => void;

export type ConnectionState = 'NOT_INITIALIZED' | 'CONNECTING' | 'OPEN' | 'CLOSING' | 'CLOSED' | 'UNKNOWN';
