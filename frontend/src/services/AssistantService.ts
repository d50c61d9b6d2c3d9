import { inject, injectable } from 'inversify';
import type { ModelMessage, ToolSet } from 'ai';
import { buildMessages, failedAnswer, ERROR_BLOCK, getUserFriendlyErrorMessage, transcriptText, type LlmConfig } from '../chat/messages';
import { configKey, type McpApprovalStore, type McpServers } from '../chat/McpApprovalStore';
import { McpClient } from '../chat/mcpClient';
import { TYPES } from '../di/types';
import { nativeFetch } from '../native';
import { errorMessage } from '../values';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore, TranscriptMessage } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import type { DialogStore } from '../stores/DialogStore';
import type { AuthService } from './AuthService';
import type { LocalServerService } from './LocalServerService';
import type { NotifierService } from './NotifierService';
import type { SettingsService } from './SettingsService';
import type { TemplateService } from './TemplateService';
import { WsMCPTransport } from './WsMCPTransport';

/** The service's model when no own endpoint is enabled. */
export const SERVICE_MODEL_ID = 'gpt-4.1-mini';
export const SERVICE_TEMPERATURE = 0.5;

/** Told when a send is tried after the service ended the conversation for lack of minutes. */
export const SEND_REFUSED_CONVERSATION_ENDED = 'Разговор завершён: минуты закончились, отправить сообщение нельзя.';

/** One text for a whole map of servers: each configuration as the approvals know it. */
const serversKey = (servers: McpServers) => JSON.stringify(Object.entries(servers).map(([name, config]) => configKey(name, config)).sort());

/** The model SDK and the passes, loaded with the first exchange (they are large). */
const loadExchange = () => import('../chat/exchange');

/**
 * When the phrases were said: the latest end of a recognized one (its last
 * partial result, else its finishing); for typed text alone, now.
 */
function askedAt(phrases: TranscriptMessage[]): number {
  const ends = phrases.map((p) => p.endedAt ?? p.finishedAt).filter((at): at is number => at !== undefined);
  return ends.length > 0 ? Math.max(...ends) : Date.now();
}

/**
 * A quick answer: an exchange started for a phrase still being recognised,
 * whose final text decides. `keep` lets it go on as if the phrase had been sent
 * then (its messages join the history once it is complete); `drop` stops its
 * request and takes its answer away, leaving nothing of it behind.
 */
export class QuickAnswer {
  state: 'pending' | 'kept' | 'dropped' = 'pending';
  /** The answer shown for it, once created. */
  answerId?: string;
  readonly decided: Promise<boolean>;
  private readonly stop = new AbortController();
  private decide: (kept: boolean) => void = () => {};

  constructor(private readonly onDrop: (answer: QuickAnswer) => void) {
    this.decided = new Promise((resolve) => {
      this.decide = resolve;
    });
  }

  get signal(): AbortSignal {
    return this.stop.signal;
  }

  keep(): void {
    if (this.state !== 'pending') return;
    this.state = 'kept';
    this.decide(true);
  }

  drop(): void {
    if (this.state !== 'pending') return;
    this.state = 'dropped';
    this.stop.abort(new DOMException('The quick answer was not confirmed', 'AbortError'));
    this.onDrop(this);
    this.decide(false);
  }
}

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

/**
 * The assistant of a conversation: the exchange with the model (the
 * service's route or the own endpoint), the selected template's MCP tools
 * and their approval. Phrases come to it from the transcript, by the
 * recognition service (auto-send) or by the send button.
 */
@injectable()
export class AssistantService {
  private mcpTransport: WsMCPTransport | null = null;
  private mcpClient: McpClient | null = null;
  private mcpTools: ToolSet | null = null;
  /** The user's answer about the servers of the conversation being opened. */
  private mcpDecision: { key: string; approved: boolean } | null = null;
  /** How model requests go out: through the program, so that the endpoint's CORS does not matter. */
  modelFetch: typeof globalThis.fetch = nativeFetch;
  /** Exchanges started and not yet complete (a quick answer counts until its phrase decides). */
  private running = 0;

  constructor(
    @inject(TYPES.LocalServerService) private readonly localServer: LocalServerService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.AudioSessionMessagesStore) private readonly transcript: AudioSessionMessagesStore,
    @inject(TYPES.AssistantMessagesStore) private readonly assistantMessages: AssistantMessagesStore,
    @inject(TYPES.CustomLlmStore) private readonly customLlm: CustomLlmStore,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    // Send-time substitution of the template, for the model exchange.
    @inject(TYPES.TemplateService) private readonly templateService: TemplateService,
    @inject(TYPES.SettingsService) private readonly settings: SettingsService,
    @inject(TYPES.AuthService) private readonly auth: AuthService,
    @inject(TYPES.McpApprovalStore) private readonly approvals: McpApprovalStore,
  ) {}

  /**
   * The send button and its hotkey: every finished phrase and the typed text
   * as a phrase of `role` go to the model; the transcript and the input are
   * cleared. Does not wait for the answer.
   */
  sendTranscript(typedText: string, role: string): void {
    if (this.refuseClosed()) return;
    this.sendPhrases(this.transcript.takeAll(typedText, role));
  }

  /** Starts an exchange for the phrases without waiting for it; nothing happens for none. */
  sendPhrases(phrases: TranscriptMessage[]): void {
    if (phrases.length === 0 || this.refuseClosed()) return;
    this.sendScriptToAssistant(phrases).catch((err) => console.error('Sending phrases to the assistant failed:', err));
  }

  /** "Отправить всё равно": a phrase held back as an echo goes to the model as any other and leaves the transcript. */
  sendPhraseAnyway(id: string): void {
    if (this.refuseClosed()) return;
    const phrase = this.transcript.takePhrase(id);
    if (phrase) this.sendPhrases([phrase]);
  }

  /** An exchange streams, or a quick answer waits for its phrase's final text. */
  get busy(): boolean {
    return this.running > 0;
  }

  /**
   * Starts a quick answer for phrases of which the last is still being
   * recognised, exactly as they would be sent; null when nothing may be sent
   * now (no usable template, or the conversation ended for lack of minutes).
   */
  startQuickAnswer(phrases: TranscriptMessage[]): QuickAnswer | null {
    const selected = this.dialog.getCurrentTemplate();
    if (phrases.length === 0 || this.dialog.endedForLackOfMinutes || !selected?.system || !selected.template) return null;
    const quick = new QuickAnswer((dropped) => {
      if (dropped.answerId) this.assistantMessages.removeAnswer(dropped.answerId);
    });
    this.sendScriptToAssistant(phrases, quick).catch((err) => console.error('A quick answer failed:', err));
    return quick;
  }

  /**
   * The service ended the conversation for lack of minutes: nothing is sent
   * (the phrases stay in the transcript) and the user is told why.
   */
  private refuseClosed(): boolean {
    if (!this.dialog.endedForLackOfMinutes) return false;
    this.notifier.setErrorMessage(SEND_REFUSED_CONVERSATION_ENDED);
    return true;
  }

  /**
   * Asks the user about the selected template's tool servers not approved
   * before, ahead of the service session (so that no minutes run while the
   * dialog is open); the answer holds for the next startMcpIfConfigured.
   * True when there are none or they may start.
   */
  async approveMcpIfConfigured(): Promise<boolean> {
    this.mcpDecision = null;
    const servers = this.templateMcpServers();
    if (!servers) return true;
    const approved = await this.approvals.confirm(servers);
    this.mcpDecision = { key: serversKey(servers), approved };
    return approved;
  }

  /**
   * Starts the selected template's MCP tools, once the user has approved their
   * configuration (asked here unless approveMcpIfConfigured has just asked
   * about these servers); the conversation goes on without tools when that
   * fails or the user declines.
   */
  async startMcpIfConfigured(): Promise<void> {
    const decision = this.mcpDecision;
    this.mcpDecision = null;
    const servers = this.templateMcpServers();
    if (!servers) return;
    const approved = decision?.key === serversKey(servers) ? decision.approved : await this.approvals.confirm(servers);
    if (!approved) {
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

  private templateMcpServers(): McpServers | null {
    const servers = this.dialog.getCurrentTemplate()?.mcpServers;
    if (!servers || Object.keys(servers).length === 0) return null;
    return servers as unknown as McpServers;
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

  /**
   * One exchange with the model for the given phrases; never rejects. A quick
   * answer's outcome waits for its decision: dropped, nothing of it is kept.
   */
  async sendScriptToAssistant(phrases: TranscriptMessage[], quick?: QuickAnswer): Promise<void> {
    const selected = this.dialog.getCurrentTemplate();
    if (!selected || !selected.system || !selected.template) {
      console.log('Cannot send message: No valid template found');
      return;
    }
    const prepared = this.templateService.processTemplateForCustomFields(selected);
    const system = prepared.system ?? '';
    const template = prepared.template ?? '';
    const transcript = transcriptText(phrases);
    const id = this.assistantMessages.newAnswerId();
    this.assistantMessages.createEmptyResponse(id, askedAt(phrases));
    this.assistantMessages.recordExchange(id, phrases);
    if (quick) quick.answerId = id;
    const dropped = async () => quick !== undefined && !(await quick.decided);
    this.running += 1;
    try {
      const config = this.getLlmConfig();
      if (!config.baseURL) throw new Error('LLM config is invalid or baseURL is empty');
      const history = this.assistantMessages.getScriptHistory();
      const messages = buildMessages(system, template, history, transcript);
      const added: ModelMessage[] = messages.slice(history.length);
      const { runPasses } = await loadExchange();
      const outcome = await runPasses(config, messages, added, this.mcpTools ?? undefined, {
        onText: (text) => {
          if (quick?.state !== 'dropped') this.assistantMessages.receiveText(id, text);
        },
        fetch: this.modelFetch,
        signal: quick?.signal,
      });
      // Where the history ends now: a quick answer confirmed later takes this place.
      const place = this.assistantMessages.getScriptHistory().length;
      if (await dropped()) return;
      if (outcome.error !== undefined) {
        this.assistantMessages.updateResponseById(id, failedAnswer(outcome.text));
        this.report(outcome.error);
      }
      this.assistantMessages.insertIntoHistory(place, outcome.added);
    } catch (err) {
      if (await dropped()) return;
      this.assistantMessages.updateResponseById(id, ERROR_BLOCK);
      this.report(err);
    } finally {
      this.running -= 1;
    }
  }

  private report(err: unknown): void {
    logExchangeError(err);
    this.notifier.setLLMError(getUserFriendlyErrorMessage(err));
  }
}
