import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import { isRecord } from '../values';
import type { AppStore } from '../stores/AppStore';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import type { DialogStore, ServiceSession } from '../stores/DialogStore';
import type { AssistantService } from './AssistantService';
import { HttpError, type HttpService } from './HttpService';
import type { NotifierService } from './NotifierService';
import type { RecognitionService } from './RecognitionService';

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

/** The service's own words from an answer body, if it has any. */
function messageOf(body: unknown): string | undefined {
  if (!isRecord(body)) return undefined;
  for (const key of ['message', 'error', 'detail'] as const) {
    const value = body[key];
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return undefined;
}

/** Why the service opened no session: its message, else what happened, in Russian. */
function refusalReason(err: unknown): string {
  if (err instanceof HttpError) return messageOf(err.body) ?? (err.status ? `ответ с кодом ${err.status}` : 'сервер не отвечает');
  return messageOf(err) ?? 'в ответе нет номера сессии';
}

export const SESSION_REFUSED = 'Сервер не открыл сессию';
/** Told once when the service ends a conversation for lack of minutes. */
export const MINUTES_RAN_OUT =
  'Минуты закончились — разговор завершён. Стенограмма и ответы остались на экране: их можно прочитать и экспортировать.';

/** "remote": the service's recognition and model, paid in minutes; "local": the user's own, free. */
export type SessionType = 'local' | 'remote';

/** The balance a keep-alive answer tells: a 200's `currentBalance`, or a 402 (no minutes left), 0 unless it says otherwise. */
async function keepAliveBalance(request: Promise<SessionStateReply | null>): Promise<number | undefined> {
  try {
    const balance = (await request)?.currentBalance;
    return typeof balance === 'number' ? balance : undefined;
  } catch (err) {
    if (!(err instanceof HttpError) || err.status !== 402) throw err;
    const balance = isRecord(err.body) ? err.body.currentBalance : undefined;
    return typeof balance === 'number' ? balance : 0;
  }
}

/**
 * A conversation's life: the service session opened, kept alive and closed,
 * and with it the assistant's tools and every role's recognition.
 */
@injectable()
export class ConversationService {
  private keepAliveTimer: ReturnType<typeof setInterval> | null = null;
  /** The close in progress, shared by the end button and the keep-alive. */
  private ending: Promise<boolean> | null = null;

  constructor(
    @inject(TYPES.HttpService) private readonly http: HttpService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.AudioSessionMessagesStore) private readonly transcript: AudioSessionMessagesStore,
    @inject(TYPES.AssistantMessagesStore) private readonly assistantMessages: AssistantMessagesStore,
    @inject(TYPES.CustomLlmStore) private readonly customLlm: CustomLlmStore,
    @inject(TYPES.AppStore) private readonly appStore: AppStore,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    @inject(TYPES.RecognitionService) private readonly recognition: RecognitionService,
    @inject(TYPES.AssistantService) private readonly assistant: AssistantService,
  ) {}

  /**
   * Opens a conversation: devices checked, service session opened, MCP tools
   * and every role's recognition started, keep-alive running. When a
   * recognition start fails after the session opened, whatever did start is
   * stopped and the session closed again. False when it did not open; then a
   * notice says why.
   */
  async startChatSession(): Promise<boolean> {
    const roleKeys = this.recognition.roleKeys();
    let opened = false;
    try {
      const checks = await Promise.all(roleKeys.map((key) => this.recognition.checkRoleDevice(key)));
      if (checks.some((check) => check !== 'ok')) {
        console.error('Cannot start the conversation: some role has no usable audio device');
        const unreachable = checks.includes('not_connected');
        const role = roleKeys[checks.indexOf(unreachable ? 'not_connected' : 'no_device')];
        this.notifier.setErrorMessage(
          await this.recognition.describeStartFailure(role, { kind: unreachable ? 'not_connected' : 'no_device' }),
        );
        return false;
      }

      // Asked before the service session opens: no minutes run while the user reads the tool servers.
      await this.assistant.approveMcpIfConfigured();

      const type: SessionType = this.customLlm.getCustomLlm().enabled ? 'local' : 'remote';
      this.dialog.setEndedForLackOfMinutes(false);
      let session: ServiceSession | null;
      try {
        session = await this.http.post<ServiceSession | null>('/session/', { type });
      } catch (err) {
        console.error('Failed to start chat session:', err);
        this.refused(err, isBalanceExhausted(err));
        return false;
      }
      if (!session?.sessionId) {
        console.error('Cannot start the conversation: the service opened no session');
        this.refused(session, isRecord(session) && session.message === BALANCE_EXHAUSTED_MESSAGE);
        return false;
      }
      if (typeof session.balance === 'number') this.appStore.updateUserBalance(session.balance);
      this.dialog.setSessionData(session);
      opened = true;

      try {
        await this.assistant.startMcpIfConfigured();
      } catch (err) {
        console.error('Failed to start MCP tools:', err);
      }

      const failures = await Promise.all(roleKeys.map((key) => this.recognition.startRole(key)));
      const first = failures.findIndex((failure) => failure !== null);
      if (first < 0) {
        this.subscribeToSession(session.sessionId, type);
        return true;
      }
      console.error('Cannot start the conversation: a recognition session did not start');
      await this.endChatSession();
      opened = false;
      this.notifier.setErrorMessage(await this.recognition.describeStartFailure(roleKeys[first], failures[first]!));
    } catch (err) {
      console.error('Failed to start chat session:', err);
      this.notifier.setErrorMessage(`Не удалось начать разговор: ${err instanceof Error ? err.message : String(err)}`);
    }
    if (opened) await this.endChatSession();
    return false;
  }

  /** The service opened no session: the balance notice for lack of funds, else the service's reason. */
  private refused(answer: unknown, balanceExhausted: boolean): void {
    if (balanceExhausted) this.notifier.setBalanceError(SESSION_REFUSED);
    else this.notifier.setErrorMessage(`${SESSION_REFUSED}: ${refusalReason(answer)}`);
  }

  /**
   * Keeps the service session alive. A "remote" session whose balance is 0
   * ends (the screen stays, see endForLackOfMinutes); a "local" one needs no
   * minutes and goes on.
   */
  subscribeToSession(sessionId: string, type: SessionType = 'remote'): void {
    this.stopKeepAlive();
    this.keepAliveTimer = setInterval(() => void this.keepAlive(sessionId, type), KEEP_ALIVE_INTERVAL);
  }

  /**
   * Closes the conversation's sessions: MCP tools, recognition, the stores of
   * the conversation, the keep-alive and the service session. False when the
   * service session could not be closed.
   */
  endChatSession(): Promise<boolean> {
    return this.close(false);
  }

  /**
   * The service says the minutes ran out: the conversation's sessions close
   * as at its end, but what was said and answered stays on the screen
   * (readable and exportable) until the user leaves it with the end button,
   * and the user is told once.
   */
  async endForLackOfMinutes(): Promise<boolean> {
    if (!this.dialog.getSessionData()) return true;
    this.dialog.setEndedForLackOfMinutes(true);
    this.notifier.setErrorMessage(MINUTES_RAN_OUT);
    return this.close(true);
  }

  private close(keepRecords: boolean): Promise<boolean> {
    if (!this.ending) {
      this.ending = this.closeConversation(keepRecords).finally(() => {
        this.ending = null;
      });
    }
    return this.ending;
  }

  private async closeConversation(keepRecords: boolean): Promise<boolean> {
    const sessionId = this.dialog.getSessionData()?.sessionId;
    try {
      await this.assistant.stopMcpIfRunning();
    } catch (err) {
      console.error('Failed to stop MCP tools:', err);
    }
    const roleKeys = this.recognition.roleKeys();
    const stops = await Promise.allSettled(roleKeys.map((key) => this.recognition.stopRecognitionSession(key)));
    stops.forEach((outcome, i) => {
      if (outcome.status === 'rejected') {
        console.error(`Failed to stop recognition for role "${roleKeys[i]}":`, outcome.reason);
      }
    });
    this.dialog.clearSessionData();
    this.recognition.resetStatus();
    if (!keepRecords) {
      this.transcript.resetStore();
      this.assistantMessages.resetStore();
      this.dialog.setEndedForLackOfMinutes(false);
    }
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

  private async keepAlive(sessionId: string, type: SessionType): Promise<void> {
    let balance: number | undefined;
    try {
      balance = await keepAliveBalance(this.http.patch<SessionStateReply | null>(`/session/${sessionId}/active`));
    } catch (err) {
      console.error('Session keep-alive failed:', err);
      return;
    }
    if (balance === undefined) return;
    this.appStore.updateUserBalance(balance);
    // An answer that comes after the conversation ended or moved on says nothing about the one open now.
    if (balance === 0 && type === 'remote' && this.dialog.getSessionData()?.sessionId === sessionId) {
      await this.endForLackOfMinutes();
    }
  }

  private stopKeepAlive(): void {
    if (this.keepAliveTimer !== null) clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = null;
  }
}
