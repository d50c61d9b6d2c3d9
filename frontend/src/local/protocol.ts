// The messages of the native layer's local WebSocket service, as the page
// sees them: audio devices and their changes, recognition sessions with their
// results, levels and health, speech models and their downloads, and the MCP
// relay. Stores and services both speak in these types; the client that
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
  /** The session's level is reported five times a second ("recognition.session_level"). */
  levels?: boolean;
  /** The capture follows the system's default device of its kind, moving when the default changes. */
  followDefault?: boolean;
  /** For a microphone: the loopback device whose sound is taken out of it (echo suppression). */
  echoReference?: string;
  /** The echo reference follows the default output instead of keeping to its device. */
  echoReferenceFollowsDefault?: boolean;
  [key: string]: unknown;
}

export type RecognitionCallback = (result: RecognitionResult) => void;

/**
 * A change of a recognition session's health. "failed" comes when a session's
 * recognition starts failing and again when the reason changes (not once per
 * retry); its `sessionId` is absent when the failure belongs to no session.
 * "working" comes when a session that had failed recognises again.
 */
export type RecognitionHealth =
  | { state: 'failed'; sessionId?: string; reason: string }
  | { state: 'working'; sessionId: string };
export type RecognitionHealthCallback = (event: RecognitionHealth) => void;

/** The loudness of what a session's recognizer hears, in dBFS (-90 is silence). */
export interface SessionLevel {
  sessionId: string;
  level: number;
  /** The session's sound has stopped (nothing above the room's noise for 100 ms); told at once when it changes. */
  quiet?: boolean;
}
export type SessionLevelCallback = (event: SessionLevel) => void;

/** The sound server's devices changed: one came or went, or another became the default. */
export type DevicesChangedCallback = () => void;

/** A speech model, installed or offered; `size` is the bytes of its archive. */
export interface SpeechModel {
  name: string;
  title: string;
  language: string;
  size: number;
  sha256: string;
  origin: string;
  licence: string;
}

/** A model that can be downloaded: from the deployment's own service, or from the catalogue. */
export interface ModelOffer extends SpeechModel {
  url: string;
  source: 'service' | 'catalogue';
}

export type ModelDownloadState = 'downloading' | 'verifying' | 'unpacking' | 'checking' | 'done' | 'cancelled';

/** The download that is running, as "models.list" reports it. */
export interface RunningModelDownload {
  name: string;
  state: ModelDownloadState;
  received: number;
  total: number;
}

/** The answer of "models.list": the service's offers first, then the catalogue's. */
export interface ModelsList {
  installed: SpeechModel[];
  available: ModelOffer[];
  download: RunningModelDownload | null;
}

/** One report of a download: its progress, or its failure with a reason in Russian. */
export type ModelDownloadEvent =
  | (RunningModelDownload & { kind: 'progress'; bytesPerSecond: number; secondsLeft: number | null })
  | { kind: 'failed'; name: string; reason: string };
export type ModelDownloadCallback = (event: ModelDownloadEvent) => void;
/** Receives one MCP message (a parsed JSON-RPC value) of a session. */
export type McpCallback = (message: unknown) => void;

export type ConnectionState = 'NOT_INITIALIZED' | 'CONNECTING' | 'OPEN' | 'CLOSING' | 'CLOSED' | 'UNKNOWN';
