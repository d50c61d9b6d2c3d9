import { injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';
import type { ModelMessage } from 'ai';

/** One answer shown in the assistant panel; `content` is Markdown, replaced as it grows. */
export interface AssistantAnswer {
  id: string;
  role: 'assistant';
  content: string;
  /** When what it answers was said (ms): the end of the latest phrase sent, or the moment typed text was sent. */
  askedAt?: number;
  /** Milliseconds from `askedAt` to the answer's first text; unset until that text arrives. */
  firstTextAfter?: number;
}

/** The phrases an exchange sent, and the answer they got (for "Экспорт"). */
export interface ExchangeRecord {
  answerId: string;
  phrases: Array<{ role: string; message: string }>;
}

/** The answers of the current conversation and its model history. */
@injectable()
export class AssistantMessagesStore {
  history: ModelMessage[] = [];
  assistantResponses: AssistantAnswer[] = [];
  exchanges: ExchangeRecord[] = [];
  /** Every answer id handed out while the page lives: a late update of an old answer never lands in a new one. */
  private readonly usedIds = new Set<string>();

  constructor() {
    makeAutoObservable<AssistantMessagesStore, 'usedIds'>(this, { history: false, usedIds: false }, { autoBind: true });
  }

  /**
   * A fresh answer id: the time in milliseconds, in lower-case hexadecimal,
   * with "-1", "-2"… added when answers were started in the same millisecond
   * (two roles' auto-sends do that), so each answer has its own.
   */
  newAnswerId(now: number = Date.now()): string {
    const base = now.toString(16);
    let id = base;
    for (let n = 1; this.usedIds.has(id); n += 1) id = `${base}-${n}`;
    this.usedIds.add(id);
    return id;
  }

  createEmptyResponse(id: string, askedAt?: number): void {
    this.assistantResponses.push({ id, role: 'assistant', content: '', ...(askedAt === undefined ? {} : { askedAt }) });
  }

  /** The answer's text so far, as the model streams it; the first text also tells how long the answer took to begin. */
  receiveText(id: string, content: string, now: number = Date.now()): void {
    const answer = this.assistantResponses.find((a) => a.id === id);
    if (answer && content !== '' && answer.firstTextAfter === undefined && answer.askedAt !== undefined) {
      answer.firstTextAfter = Math.max(0, now - answer.askedAt);
    }
    this.updateResponseById(id, content);
  }

  updateResponseById(id: string, content: string): void {
    const answer = this.assistantResponses.find((a) => a.id === id);
    if (!answer) {
      console.warn('Could not find message with ID:', id);
      return;
    }
    answer.content = content;
  }

  /** A quick answer its phrase did not confirm: gone from the panel and the export, as if never asked. */
  removeAnswer(id: string): void {
    this.assistantResponses = this.assistantResponses.filter((a) => a.id !== id);
    this.exchanges = this.exchanges.filter((e) => e.answerId !== id);
  }

  recordExchange(answerId: string, phrases: Array<{ role: string; message: string }>): void {
    this.exchanges.push({ answerId, phrases: phrases.map(({ role, message }) => ({ role, message })) });
  }

  getAssistantResponses(): AssistantAnswer[] {
    return this.assistantResponses;
  }

  getScriptHistory(): ModelMessage[] {
    return this.history;
  }

  addToHistory(messages: ModelMessage[]): void {
    this.history = [...this.history, ...messages];
  }

  /** Messages placed where the history ended earlier (a quick answer confirmed after later exchanges completed). */
  insertIntoHistory(at: number, messages: ModelMessage[]): void {
    this.history = [...this.history.slice(0, at), ...messages, ...this.history.slice(at)];
  }

  resetStore(): void {
    this.history = [];
    this.assistantResponses = [];
    this.exchanges = [];
  }
}
