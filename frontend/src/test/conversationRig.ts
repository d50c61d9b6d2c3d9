import { StorageService } from '../services/StorageService';
// A conversation's three services (conversation, recognition, assistant) over
// real stores, a fake local service and a stubbed fetch that answers the
// service's session routes. Fake timers run the keep-alive.

import { vi } from 'vitest';
import { McpApprovalStore } from '../chat/McpApprovalStore';
import type {
  AudioDevice,
  DeviceType,
  ModelDownloadCallback,
  ModelDownloadEvent,
  ModelsList,
  RecognitionCallback,
  RecognitionHealth,
  RecognitionHealthCallback,
  RecognitionOptions,
  SessionLevelCallback,
  SessionReply,
} from '../local/protocol';
import { AssistantService } from '../services/AssistantService';
import type { AuthService } from '../services/AuthService';
import { ConversationService } from '../services/ConversationService';
import { HttpService } from '../services/HttpService';
import type { LocalServerService } from '../services/LocalServerService';
import { NotifierService } from '../services/NotifierService';
import { RecognitionModelService } from '../services/RecognitionModelService';
import { QuickAnswerService } from '../services/QuickAnswerService';
import { RecognitionService } from '../services/RecognitionService';
import type { SettingsService } from '../services/SettingsService';
import type { TemplateService } from '../services/TemplateService';
import { AppStore } from '../stores/AppStore';
import { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import { DialogStore } from '../stores/DialogStore';
import { RecognitionModelStore } from '../stores/RecognitionModelStore';
import { RecognitionStatusStore } from '../stores/RecognitionStatusStore';
import { SettingsStore } from '../stores/SettingsStore';
import type { Template } from '../templates/types';

const API = 'https://api.example.org/api/v1';
export const SESSION = { sessionId: 's1', balance: 42, iamToken: 'iam-token' };

const mic = (id: string): AudioDevice => ({ deviceId: id, name: id, type: 'INPUT', default: false });
const loop = (id: string): AudioDevice => ({ deviceId: id, name: id, type: 'LOOPBACK', default: false });

/** The local service as the conversation sees it: devices, recognition sessions, their callbacks, models. */
export class FakeLocalServer {
  connected = true;
  devices: Record<DeviceType, AudioDevice[] | Error> = { INPUT: [mic('mic-1'), mic('mic-2')], LOOPBACK: [loop('loop-1')] };
  /** What a start on a device answers; an Error rejects. */
  startReply: (device: string) => SessionReply | Error = (device) => ({ sessionId: `rec-${device}` });
  readonly failingStops = new Set<string>();
  readonly callbacks = new Map<string, Set<RecognitionCallback>>();
  /** In order: "start <device>", "stop <session>". */
  readonly log: string[] = [];
  readonly startOptions: Array<[string, boolean, RecognitionOptions]> = [];

  isConnected = () => this.connected;
  getConnectionState = () => (this.connected ? 'OPEN' : 'CLOSED');
  /** All devices without a type; a failing kind fails the whole list. */
  audioGetDevices = vi.fn(async (type?: DeviceType) => {
    const kinds: DeviceType[] = type ? [type] : ['INPUT', 'LOOPBACK'];
    const answers = kinds.map((kind) => this.devices[kind]);
    const failed = answers.find((answer) => answer instanceof Error);
    if (failed) throw failed;
    return { devices: (answers as AudioDevice[][]).flat() };
  });
  /** The device of the kind marked default, else its first; none fails as the native side does. */
  audioGetDefaultDevice = vi.fn(async (type: DeviceType) => {
    const answer = this.devices[type];
    if (answer instanceof Error) throw answer;
    const device = answer.find((d) => d.default) ?? answer[0];
    if (!device) throw { message: 'default_device_error', description: 'Стандартное устройство не найдено' };
    return { devices: [{ deviceId: device.deviceId, name: device.name, type: device.type }] };
  });
  recognitionStartSession = async (device: string, useLocal: boolean, options: RecognitionOptions) => {
    this.log.push(`start ${device}`);
    this.startOptions.push([device, useLocal, options]);
    const answer = this.startReply(device);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  recognitionStopSession = async (sessionId: string) => {
    this.log.push(`stop ${sessionId}`);
    if (this.failingStops.has(sessionId)) throw { message: 'request timeout' };
    return { sessionId };
  };
  recognitionSubscribeSession = (sessionId: string, callback: RecognitionCallback) => {
    if (!this.callbacks.has(sessionId)) this.callbacks.set(sessionId, new Set());
    this.callbacks.get(sessionId)!.add(callback);
  };
  recognitionUnsubscribeAllForSession = (sessionId: string) => {
    this.callbacks.delete(sessionId);
  };
  say(sessionId: string, text: string): void {
    for (const callback of this.callbacks.get(sessionId) ?? []) {
      callback({ partial: { text: '' }, final: { text: '' }, finalRefinement: { text } });
    }
  }

  readonly healthListeners = new Set<RecognitionHealthCallback>();
  onRecognitionHealth = (callback: RecognitionHealthCallback) => {
    this.healthListeners.add(callback);
    return () => this.healthListeners.delete(callback);
  };
  /** The native side reports a session's health. */
  health(event: RecognitionHealth): void {
    for (const listener of this.healthListeners) listener(event);
  }

  readonly levelListeners = new Set<SessionLevelCallback>();
  onSessionLevel = (callback: SessionLevelCallback) => {
    this.levelListeners.add(callback);
    return () => this.levelListeners.delete(callback);
  };
  /** The native side reports the level a session hears. */
  level(sessionId: string, level: number): void {
    for (const listener of this.levelListeners) listener({ sessionId, level });
  }

  readonly devicesChangedListeners = new Set<() => void>();
  onDevicesChanged = (callback: () => void) => {
    this.devicesChangedListeners.add(callback);
    return () => this.devicesChangedListeners.delete(callback);
  };
  /** The native side tells that the sound server's devices changed. */
  devicesChanged(): void {
    for (const listener of this.devicesChangedListeners) listener();
  }

  /** What "models.list" answers; an Error rejects. */
  models: ModelsList | Error = { installed: [], available: [], download: null };
  /** What "models.download" and "models.cancel_download" answer; an Error rejects. */
  downloadReply: (name: string) => { name: string } | Error = (name) => ({ name });
  cancelReply: (name: string) => { name: string } | Error = (name) => ({ name });
  modelsList = vi.fn(async () => {
    this.log.push('models.list');
    if (this.models instanceof Error) throw this.models;
    return structuredClone(this.models);
  });
  modelsDownload = vi.fn(async (name: string) => {
    this.log.push(`models.download ${name}`);
    const answer = this.downloadReply(name);
    if (answer instanceof Error) throw answer;
    return answer;
  });
  modelsCancelDownload = vi.fn(async (name: string) => {
    this.log.push(`models.cancel_download ${name}`);
    const answer = this.cancelReply(name);
    if (answer instanceof Error) throw answer;
    return answer;
  });
  readonly downloadListeners = new Set<ModelDownloadCallback>();
  onModelDownload = (callback: ModelDownloadCallback) => {
    this.downloadListeners.add(callback);
    return () => this.downloadListeners.delete(callback);
  };
  /** The native side reports on a download. */
  downloadReport(event: ModelDownloadEvent): void {
    for (const listener of this.downloadListeners) listener(event);
  }
}

export type Reply = [status: number, body: unknown];

export const interview: Template = {
  id: 1, code: 'interview', title: 'Интервью', description: '', system: 's', template: '{message}',
  roles: {
    speaker: { type: 'speaker', name: 'Собеседник' },
    notes: { type: 'text', name: 'Заметки' },
    microphone: { type: 'microphone', name: 'Я' },
  },
};

export interface ConversationRig {
  local: FakeLocalServer;
  appStore: AppStore;
  dialog: DialogStore;
  transcript: AudioSessionMessagesStore;
  assistant: AssistantMessagesStore;
  assistantService: AssistantService;
  recognition: RecognitionService;
  conversation: ConversationService;
  status: RecognitionStatusStore;
  /** The page's settings (echo suppression), over local storage. */
  settings: SettingsStore;
  models: RecognitionModelStore;
  modelService: RecognitionModelService;
  /** Asks the user about a template's tool servers (the approval dialog's store). */
  approvals: McpApprovalStore;
  /** Read by the own-endpoint store at each use. */
  ownEndpoint: boolean;
  requests: Array<{ method: string; path: string; body?: unknown }>;
  /** Handlers by "METHOD path"; `n` counts the requests with that key, from 1. */
  routes: Record<string, (n: number) => Reply>;
  sent(method: string, path: string): Array<{ method: string; path: string; body?: unknown }>;
  dispose(): void;
}

/** Call in beforeEach; `dispose` in afterEach. */
export function createConversationRig(): ConversationRig {
  vi.useFakeTimers();
  for (const method of ['log', 'info', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
  const requests: ConversationRig['requests'] = [];
  const sent = (method: string, path: string) => requests.filter((r) => r.method === method && r.path === path);
  const routes: ConversationRig['routes'] = {
    'POST /session/': () => [200, SESSION],
    'PATCH /session/s1/active': () => [200, { currentBalance: 40 }],
    'DELETE /session/s1/active': () => [200, { inactive: true, currentBalance: 39 }],
  };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.slice(API.length);
      const method = String(init.method);
      requests.push({ method, path, body: init.body ? JSON.parse(String(init.body)) : undefined });
      const route = routes[`${method} ${path}`];
      const [status, body] = route ? route(sent(method, path).length) : [404, {}];
      return new Response(JSON.stringify(body), { status });
    }),
  );
  const local = new FakeLocalServer();
  const appStore = new AppStore();
  appStore.setAppVersion('1.0.0');
  appStore.setUserData({ id: 7, name: 'U', email: 'u@example.org', balance: 100 });
  const dialog = new DialogStore();
  dialog.setCurrentTemplate(interview);
  const transcript = new AudioSessionMessagesStore(dialog);
  const assistant = new AssistantMessagesStore();
  const notifier = new NotifierService(appStore);
  const auth = { accessToken: 'tok' } as AuthService;
  const http = new HttpService({ apiServer: 'https://api.example.org' } as SettingsService, auth, appStore);
  const localServer = local as unknown as LocalServerService;

  const rig = { ownEndpoint: false } as ConversationRig;
  const customLlm = { getCustomLlm: () => ({ enabled: rig.ownEndpoint }) } as CustomLlmStore;
  const approvals = new McpApprovalStore(new StorageService());
  const assistantService = new AssistantService(
    localServer, dialog, transcript, assistant, customLlm, notifier,
    {} as TemplateService, {} as SettingsService, auth, approvals,
  );
  const status = new RecognitionStatusStore();
  const models = new RecognitionModelStore();
  const modelService = new RecognitionModelService(localServer, models, notifier);
  const settings = new SettingsStore(new StorageService());
  const quick = new QuickAnswerService(transcript, assistantService, dialog, settings);
  const recognition = new RecognitionService(localServer, dialog, customLlm, quick, status, notifier, modelService, settings);
  const conversation = new ConversationService(http, dialog, transcript, assistant, customLlm, appStore, notifier, recognition, assistantService);
  return Object.assign(rig, {
    local, appStore, dialog, transcript, assistant, assistantService, quick, recognition, conversation, status, settings, models, modelService, approvals, requests, routes, sent,
    dispose: () => {
      vi.useRealTimers();
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    },
  });
}
