import { inject, injectable } from 'inversify';
import type { ModelMessage, ToolSet } from 'ai';
import { buildMessages, failedAnswer, ERROR_BLOCK, getUserFriendlyErrorMessage, transcriptText, type LlmConfig } from '../chat/messages';
import type { McpApprovalStore } from '../chat/McpApprovalStore';
import { McpClient } from '../chat/mcpClient';
import { TYPES } from '../di/types';
import { nativeFetch } from '../native/nativeFetch';
import { errorMessage, isRecord } from '../values';
import type { AppStore } from '../stores/AppStore';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore, TranscriptMessage } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import type { DialogStore, ServiceSession } from '../stores/DialogStore';
import type { HttpService } from './HttpService';
import type { DeviceType } from '../local/protocol';
import type { LocalServerService } from './LocalServerService';
import type { NotifierService } from './NotifierService';
import type { AuthService } from './AuthService';
import type { SettingsService } from './SettingsService';
import type { TemplateService } from './TemplateService';
import { WsMCPTransport } from './WsMCPTransport';

/** The service's model when no own endpoint is enabled. */
export const SERVICE_MODEL_ID = 'gpt-4.1-mini';
export const SERVICE_TEMPERATURE = 0.5;

/** The model SDK and the passes, loaded with the first exchange (they are large). */
const loadExchange = () => import('../chat/exchange');

/** Every failure of an exchange in the console, with what helps to find it. */
function logExchangeError(err: unknown): void {
  const e = err as { name?: unknown; stack?: unknown; cause?: unknown };
  console.error('LLM request failed:', {
    message: errorMessage(err),
    name: e?.name,
    stack: e?.stack,
    cause: e?.cause,
    timestamp: new Date().toISOString(),
  });
}

/** Interval of the service session's keep-alive. */
export const KEEP_ALIVE_INTERVAL = 50_000;
/** Further DELETEs sent while the service has not confirmed the session closed. */
export const SESSION_END_RETRIES = 10;
export const BALANCE_EXHAUSTED_MESSAGE = 'Недостаточно средств';

interface SessionStateReply {
  inactive?: boolean;
  currentBalance?: number;
}


/** The service refused for lack of funds: status 402, or its message in the body. */
function isBalanceExhausted(err: unknown): boolean {
  if (!isRecord(err)) return false;
  return err.status === 402 || (isRecord(err.body) && err.body.message === BALANCE_EXHAUSTED_MESSAGE);
}

/** The role key decides the source: "speaker" is system sound, any other key a microphone. */
function deviceTypeOf(roleKey: string): DeviceType {
  return roleKey === 'speaker' ? 'LOOPBACK' : 'INPUT';
}

/**
 * The conversation: the service session (opened, kept alive, closed), one
 * recognition session per speaker role, and the exchange with the model.
 */
@injectable()
export class ChatService {
  private keepAliveTimer: ReturnType<typeof setInterval> | null = null;
  /** The close in progress, shared by the end button and the keep-alive. */
  private ending: Promise<boolean> | null = null;
  private mcpTransport: WsMCPTransport | null = null;
  private mcpClient: McpClient | null = null;
  private mcpTools: ToolSet | null = null;
  /** How model requests go out: through the program, so that the endpoint's CORS does not matter. */
  modelFetch: typeof globalThis.fetch = nativeFetch;

  constructor(
    @inject(TYPES.HttpService) private readonly http: HttpService,
    @inject(TYPES.LocalServerService) private readonly localServer: LocalServerService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.AudioSessionMessagesStore) private readonly transcript: AudioSessionMessagesStore,
    @inject(TYPES.AssistantMessagesStore) private readonly assistantMessages: AssistantMessagesStore,
    @inject(TYPES.CustomLlmStore) private readonly customLlm: CustomLlmStore,
    @inject(TYPES.AppStore) private readonly appStore: AppStore,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    // Send-time substitution of the template, for the model exchange.
    @inject(TYPES.TemplateService) protected readonly templateService: TemplateService,
    @inject(TYPES.SettingsService) private readonly settings: SettingsService,
    @inject(TYPES.AuthService) private readonly auth: AuthService,
    @inject(TYPES.McpApprovalStore) private readonly approvals: McpApprovalStore,
  ) {
    this.transcript.setPhraseSender((phrases) => this.sendScriptToAssistant(phrases));
  }

  /**
   * Starts the selected template's MCP tools, once the user has approved their
   * command lines; the conversation goes on without tools when that fails or
   * the user declines.
   */
  async startMcpIfConfigured(): Promise<void> {
    const servers = this.dialog.getCurrentTemplate()?.mcpServers;
    if (!servers || Object.keys(servers).length === 0) return;
    if (!(await this.approvals.confirm(servers as unknown as Record<string, Record<string, unknown>>))) {
      console.log('MCP servers were not approved; the conversation goes on without tools');
      return;
    }
    const transport = new WsMCPTransport(this.localServer, { mcpServers: servers });
    const client = new McpClient(transport);
    try {
      await client.connect();
    } catch (err) {
      console.error('Failed to create MCP client:', err);
      await transport.close().catch(() => {});
      this.mcpTransport = null;
      this.mcpClient = null;
      this.mcpTools = null;
      return;
    }
    this.mcpTransport = transport;
    this.mcpClient = client;
    try {
      const { mcpToolSet } = await loadExchange();
      this.mcpTools = mcpToolSet(client, await client.listTools());
    } catch (err) {
      console.error('Failed to load MCP tools:', err);
      this.mcpTools = null;
    }
  }

  /** Stops the MCP tools of the conversation. */
  async stopMcpIfRunning(): Promise<void> {
    const client = this.mcpClient;
    const transport = this.mcpTransport;
    this.mcpClient = null;
    this.mcpTransport = null;
    this.mcpTools = null;
    try {
      if (client) await client.close();
      else if (transport) await transport.close();
    } catch (err) {
      console.error('Failed to stop MCP client/transport:', err);
    }
  }

  /** Where and how the model is asked: the own endpoint when enabled, else the service's, scoped to the session. */
  getLlmConfig(): LlmConfig {
    const own = this.customLlm.getCustomLlm();
    if (own.enabled) {
      return {
        baseURL: `${own.baseUrl}${own.apiPath}`,
        apiKey: own.apiKey,
        modelId: own.modelId,
        temperature: own.temperature,
      };
    }
    const sessionId = this.dialog.getSessionData()?.sessionId;
    if (!sessionId) throw new Error('Session ID not available in DialogStore');
    const token = this.auth.accessToken;
    return {
      baseURL: `${this.settings.apiServer}/api/v1/session/${sessionId}/main`,
      modelId: SERVICE_MODEL_ID,
      temperature: SERVICE_TEMPERATURE,
      ...(token ? { headers: { Authorization: `Bearer ${token}` } } : {}),
    };
  }

  /** One exchange with the model for the given phrases; never rejects. */
  async sendScriptToAssistant(phrases: TranscriptMessage[]): Promise<void> {
    const selected = this.dialog.getCurrentTemplate();
    if (!selected || !selected.system || !selected.template) {
      console.log('Cannot send message: No valid template found');
      return;
    }
    const prepared = this.templateService.processTemplateForCustomFields(selected);
    const system = prepared.system ?? '';
    const template = prepared.template ?? '';
    const transcript = transcriptText(phrases);
    const id = Date.now().toString(16);
    this.assistantMessages.createEmptyResponse(id);
    this.assistantMessages.recordExchange(id, phrases);
    try {
      const config = this.getLlmConfig();
      if (!config.baseURL) throw new Error('LLM config is invalid or baseURL is empty');
      const history = this.assistantMessages.getScriptHistory();
      const messages = buildMessages(system, template, history, transcript);
      const added: ModelMessage[] = messages.slice(history.length);
      const { runPasses } = await loadExchange();
      const outcome = await runPasses(config, messages, added, this.mcpTools ?? undefined, {
        onText: (text) => this.assistantMessages.updateResponseById(id, text),
        fetch: this.modelFetch,
      });
      if (outcome.error !== undefined) {
        this.assistantMessages.updateResponseById(id, failedAnswer(outcome.text));
        this.report(outcome.error);
      }
      this.assistantMessages.addToHistory(outcome.added);
    } catch (err) {
      this.assistantMessages.updateResponseById(id, ERROR_BLOCK);
      this.report(err);
    }
  }

  private report(err: unknown): void {
    logExchangeError(err);
    this.notifier.setLLMError(getUserFriendlyErrorMessage(err));
  }

  /**
   * Opens a conversation: devices checked, service session opened, MCP tools
   * and every role's recognition started, keep-alive running. When a
   * recognition start fails after the session opened, whatever did start is
   * stopped and the session closed again. False when it did not open.
   */
  async startChatSession(): Promise<boolean> {
    const roleKeys = this.roleKeys();
    let opened = false;
    try {
      const checks = await Promise.all(roleKeys.map((key) => this.validateAndInitializeAudioDevice(key)));
      if (checks.some((ok) => !ok)) {
        console.error('Cannot start the conversation: some role has no usable audio device');
        return false;
      }

      const type = this.customLlm.getCustomLlm().enabled ? 'local' : 'remote';
      const session = await this.http.post<ServiceSession | null>('/session/', { type });
      if (!session?.sessionId) {
        console.error('Cannot start the conversation: the service opened no session');
        if (isRecord(session) && session.message === BALANCE_EXHAUSTED_MESSAGE) this.notifier.setBalanceError();
        return false;
      }
      if (typeof session.balance === 'number') this.appStore.updateUserBalance(session.balance);
      this.dialog.setSessionData(session);
      opened = true;

      try {
        await this.startMcpIfConfigured();
      } catch (err) {
        console.error('Failed to start MCP tools:', err);
      }

      const started = await Promise.all(roleKeys.map((key) => this.startRecognitionSession(key)));
      if (started.every(Boolean)) {
        this.subscribeToSession(session.sessionId);
        return true;
      }
      console.error('Cannot start the conversation: a recognition session did not start');
    } catch (err) {
      console.error('Failed to start chat session:', err);
      if (isBalanceExhausted(err)) this.notifier.setBalanceError();
    }
    if (opened) await this.endChatSession();
    return false;
  }

  /** Makes sure the role has a device of its kind that is present now. */
  async validateAndInitializeAudioDevice(roleKey: string): Promise<boolean> {
    const type = deviceTypeOf(roleKey);
    const current = this.dialog.getRoleAudioDeviceID(roleKey);
    let devices;
    try {
      devices = (await this.localServer.audioGetDevices(type))?.devices ?? [];
    } catch (err) {
      if (current) {
        console.warn(`Could not list ${type} devices; role "${roleKey}" keeps its device:`, err);
        return true;
      }
      console.error(`Could not list ${type} devices for role "${roleKey}":`, err);
      return false;
    }
    if (current && devices.some((device) => device.deviceId === current)) return true;
    if (devices.length === 0) {
      console.error(`No ${type} device for role "${roleKey}"`);
      return false;
    }
    this.dialog.setRoleAudioDeviceID(roleKey, devices[0].deviceId);
    return true;
  }

  /** Starts the role's recognition on its device and feeds its results to the transcript. */
  async startRecognitionSession(roleKey: string): Promise<boolean> {
    try {
      if (!this.localServer.isConnected()) {
        console.error(`Cannot start recognition for role "${roleKey}": local service connection is ${this.localServer.getConnectionState()}`);
        return false;
      }
      const deviceId = this.dialog.getRoleAudioDeviceID(roleKey);
      const session = this.dialog.getSessionData();
      if (!deviceId || !session) {
        console.error(`Cannot start recognition for role "${roleKey}": ${deviceId ? 'no service session' : 'no device'}`);
        return false;
      }
      const reply = await this.localServer.recognitionStartSession(deviceId, this.customLlm.getCustomLlm().enabled, {
        token: session.iamToken,
        languages: ['ru-RU'],
      });
      const sessionId = reply?.sessionId;
      if (typeof sessionId !== 'string' || sessionId.trim() === '') {
        console.error(`Recognition for role "${roleKey}" started without a session id`);
        return false;
      }
      this.dialog.setRoleAudioSessionID(roleKey, sessionId);
      this.localServer.recognitionSubscribeSession(sessionId, (result) =>
        this.transcript.handleRecognitionResult(roleKey, result),
      );
      return true;
    } catch (err) {
      console.error(`Failed to start recognition for role "${roleKey}":`, err);
      return false;
    }
  }

  /** Stops the role's recognition; the stopped session's id, or undefined when it has none. Rejects when the stop fails. */
  async stopRecognitionSession(roleKey: string): Promise<string | undefined> {
    const sessionId = this.dialog.getRoleAudioSessionID(roleKey);
    if (!sessionId) return undefined;
    this.localServer.recognitionUnsubscribeAllForSession(sessionId);
    const reply = await this.localServer.recognitionStopSession(sessionId);
    return reply?.sessionId;
  }

  /** Starts, at once, every role whose device is not enabled; true when all started. */
  async startAllAudioSessionAgain(): Promise<boolean> {
    const stopped = this.roleKeys().filter((key) => !this.isRunning(key));
    const started = await Promise.all(stopped.map((key) => this.startRecognitionSession(key)));
    return started.every(Boolean);
  }

  /** Stops every role that has a session, one after the other; true unless a stop failed. */
  async stopAllRecognitionSessions(): Promise<boolean> {
    let ok = true;
    for (const key of this.roleKeys()) {
      if (!this.dialog.getRoleAudioSessionID(key)) continue;
      try {
        await this.stopRecognitionSession(key);
      } catch (err) {
        console.error(`Failed to stop recognition for role "${key}":`, err);
        ok = false;
      }
    }
    return ok;
  }

  /**
   * The role row's button: stops a running role or starts a stopped one, and
   * keeps `allDevicesEnabled` in step. True when the role changed state.
   */
  async toggleRoleDevice(roleKey: string): Promise<boolean> {
    const others = this.roleKeys().filter((key) => key !== roleKey);
    if (this.isRunning(roleKey)) {
      let stopped: string | undefined;
      try {
        stopped = await this.stopRecognitionSession(roleKey);
      } catch (err) {
        console.error(`Failed to stop recognition for role "${roleKey}":`, err);
        return false;
      }
      if (!stopped) return false;
      this.dialog.setRoleDeviceStatus(roleKey, false);
      if (others.every((key) => !this.isRunning(key))) this.dialog.setAllDevicesStatus(false);
      return true;
    }
    if (!(await this.startRecognitionSession(roleKey))) return false;
    this.dialog.setRoleDeviceStatus(roleKey, true);
    if (others.every((key) => this.isRunning(key))) this.dialog.setAllDevicesStatus(true);
    return true;
  }

  /** "Выключить все" / "Включить все" and the hotkey: true when every role changed state. */
  async toggleAllDevices(): Promise<boolean> {
    const turnOn = !this.dialog.isAllDevicesEnabled();
    const ok = turnOn ? await this.startAllAudioSessionAgain() : await this.stopAllRecognitionSessions();
    if (!ok) return false;
    for (const key of this.roleKeys()) this.dialog.setRoleDeviceStatus(key, turnOn);
    this.dialog.setAllDevicesStatus(turnOn);
    return true;
  }

  /** Keeps the service session alive; a balance of 0 ends the conversation's sessions. */
  subscribeToSession(sessionId: string): void {
    this.stopKeepAlive();
    this.keepAliveTimer = setInterval(() => void this.keepAlive(sessionId), KEEP_ALIVE_INTERVAL);
  }

  /**
   * Closes the conversation's sessions: MCP tools, recognition, the stores of
   * the conversation, the keep-alive and the service session. False when the
   * service session could not be closed.
   */
  endChatSession(): Promise<boolean> {
    if (!this.ending) {
      this.ending = this.closeConversation().finally(() => {
        this.ending = null;
      });
    }
    return this.ending;
  }

  private async closeConversation(): Promise<boolean> {
    const sessionId = this.dialog.getSessionData()?.sessionId;
    try {
      await this.stopMcpIfRunning();
    } catch (err) {
      console.error('Failed to stop MCP tools:', err);
    }
    const roleKeys = this.roleKeys();
    const stops = await Promise.allSettled(roleKeys.map((key) => this.stopRecognitionSession(key)));
    stops.forEach((outcome, i) => {
      if (outcome.status === 'rejected') {
        console.error(`Failed to stop recognition for role "${roleKeys[i]}":`, outcome.reason);
      }
    });
    this.dialog.clearSessionData();
    this.transcript.resetStore();
    this.assistantMessages.resetStore();
    this.stopKeepAlive();
    // Already closed (the keep-alive ended it at zero balance): nothing left on the service.
    if (!sessionId) return true;
    try {
      await this.closeServiceSession(sessionId);
      return true;
    } catch (err) {
      console.error('Failed to end chat session:', err);
      return false;
    }
  }

  /** DELETE until the service says the session is inactive, at most SESSION_END_RETRIES more times. */
  private async closeServiceSession(sessionId: string): Promise<void> {
    const path = `/session/${sessionId}/active`;
    let reply = await this.http.delete<SessionStateReply | null>(path);
    for (let retry = 0; reply?.inactive !== true && retry < SESSION_END_RETRIES; retry += 1) {
      console.error('Session end error', reply);
      reply = await this.http.delete<SessionStateReply | null>(path);
    }
    if (reply?.inactive !== true) console.error('Session end error', reply);
    if (typeof reply?.currentBalance === 'number') this.appStore.updateUserBalance(reply.currentBalance);
  }

  private async keepAlive(sessionId: string): Promise<void> {
    try {
      const reply = await this.http.patch<SessionStateReply | null>(`/session/${sessionId}/active`);
      const balance = reply?.currentBalance;
      if (typeof balance !== 'number') return;
      this.appStore.updateUserBalance(balance);
      if (balance === 0) await this.endChatSession();
    } catch (err) {
      console.error('Session keep-alive failed:', err);
    }
  }

  private stopKeepAlive(): void {
    if (this.keepAliveTimer !== null) clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = null;
  }

  /** A role whose state is not yet known counts as running, as on screen. */
  private isRunning(roleKey: string): boolean {
    return this.dialog.isRoleDeviceEnabled(roleKey) !== false;
  }

  private roleKeys(): string[] {
    return [...this.dialog.getTemplateRolesList().keys()];
  }
}
