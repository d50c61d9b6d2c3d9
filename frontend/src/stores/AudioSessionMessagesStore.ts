import { inject, injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';
import { TYPES } from '../di/types';
import type { RecognitionResult } from '../local/protocol';
import { deviceTypeOf } from '../templates/roleDevice';
import type { DialogStore } from './DialogStore';
import { ECHO_MAX_DELAY_MS, isEchoOf, type FinishedPhrase } from './echoPhrase';

/** One phrase of the transcript. */
export interface TranscriptMessage {
  /** Unique within the transcript. */
  id: string;
  /** The speaker's role key. */
  role: string;
  message: string;
  /** Being edited on screen. */
  edit: boolean;
  /** True while the phrase is still being recognised. */
  isPartial?: boolean;
  /** When its last partial result arrived (ms): where the speech ended, as far as the page knows. */
  endedAt?: number;
  /** When the recognizer finished it (ms). */
  finishedAt?: number;
  /**
   * A microphone's phrase that repeats what the loopback role had just
   * finished: the other side heard through the speakers. Never sent by itself.
   */
  echo?: boolean;
}

/**
 * The live transcript: one entry per phrase, in the order phrases began,
 * fed by each role's recognition results and drained by sending. It sends
 * nothing itself: what is due for sending is handed back to the caller. A
 * microphone's phrase that echoes the loopback role's is marked and held back
 * from sending until the user sends it anyway.
 */
@injectable()
export class AudioSessionMessagesStore {
  messages: TranscriptMessage[] = [];
  /** The message input's text. */
  inputText = '';
  /** The loopback role's phrases finished within ECHO_MAX_DELAY_MS, sent or not. */
  private recentLoopback: FinishedPhrase[] = [];

  constructor(@inject(TYPES.DialogStore) private readonly dialog: DialogStore) {
    makeAutoObservable<AudioSessionMessagesStore, 'dialog' | 'recentLoopback'>(this, { dialog: false, recentLoopback: false }, { autoBind: true });
  }

  getMessages(): TranscriptMessage[] {
    return this.messages;
  }

  setInputText(text: string): void {
    this.inputText = text;
  }

  /**
   * One recognition result of a role's session: a partial text updates the
   * role's phrase; otherwise a refined final text finishes it. The plain
   * final text is never used. Returns the phrases now due for sending (with
   * the role's auto-send on, its finished phrases, which leave the
   * transcript); usually none.
   */
  handleRecognitionResult(role: string, result: RecognitionResult): TranscriptMessage[] {
    const partial = result?.partial?.text;
    if (partial) {
      this.addPartialMessage(role, partial);
      return [];
    }
    const refined = result?.finalRefinement?.text;
    if (!refined) return [];
    this.finalizePartialMessage(role, refined);
    return this.takeAutoSent(role);
  }

  /** The partial text is the whole hypothesis so far: it replaces, never appends. */
  addPartialMessage(role: string, text: string): void {
    const now = Date.now();
    const entry = this.partialOf(role);
    if (entry) {
      entry.message = text;
      entry.endedAt = now;
      return;
    }
    this.messages.push({
      id: this.uniqueId(`partial_${role}_${now}`),
      role,
      message: text,
      edit: false,
      isPartial: true,
      endedAt: now,
    });
  }

  /**
   * The role's partial phrase becomes finished in its place; without one, a
   * finished phrase is appended. A microphone's phrase is checked against the
   * loopback role's recent ones for an echo.
   */
  finalizePartialMessage(role: string, text: string): void {
    const finishedAt = Date.now();
    const id = this.uniqueId(`${role}_${finishedAt}`);
    const echo = this.isEcho(role, { text, finishedAt });
    const entry = this.partialOf(role);
    if (entry) {
      entry.message = text;
      entry.isPartial = false;
      entry.id = id;
      entry.finishedAt = finishedAt;
      if (echo) entry.echo = true;
      return;
    }
    this.messages.push({ id, role, message: text, edit: false, finishedAt, ...(echo ? { echo } : {}) });
  }

  addMessage(message: TranscriptMessage): void {
    this.messages.push(message);
  }

  deleteMessage(id: string): void {
    this.messages = this.messages.filter((m) => m.id !== id);
  }

  clearMessages(): void {
    this.messages = [];
  }

  /**
   * The send button: every finished phrase but the echoes, plus the typed
   * text (trimmed) as a phrase of the chosen role, is handed back for
   * sending; the transcript, partial phrases included, and the input are
   * cleared, all but the echoes, which stay.
   */
  takeAll(typedText: string, role: string): TranscriptMessage[] {
    const phrases = this.finished().filter((m) => !m.echo);
    const text = typedText.trim();
    if (text) {
      const taken = new Set(this.messages.map((m) => m.id));
      phrases.push({ id: uniqueAmong(`${role}_${Date.now()}`, taken), role, message: text, edit: false });
    }
    this.messages = this.messages.filter((m) => m.echo && !m.isPartial);
    this.inputText = '';
    return phrases;
  }

  /** What the send button would send: a finished or partial phrase that is no echo, or typed text. */
  hasSendable(typedText: string): boolean {
    return typedText.trim() !== '' || this.messages.some((m) => !m.echo);
  }

  /** "Отправить всё равно": the finished phrase leaves the transcript and is handed back as an ordinary one. */
  takePhrase(id: string): TranscriptMessage | undefined {
    const entry = this.find(id);
    if (!entry || entry.isPartial) return undefined;
    this.deleteMessage(id);
    const { echo: _echo, ...phrase } = { ...entry };
    return phrase;
  }

  /** The text of the role's phrase being recognised, if it has one. */
  partialTextOf(role: string): string | undefined {
    return this.partialOf(role)?.message;
  }

  /**
   * What the role's auto-send would hand over if its phrase being recognised
   * were finished now with its present text (the transcript is left as it is).
   */
  previewAutoSend(role: string): TranscriptMessage[] {
    const partial = this.partialOf(role);
    if (!partial) return [];
    const finished = this.finished().filter((m) => m.role === role && !m.echo);
    const { isPartial: _partial, ...phrase } = { ...partial };
    return [...finished, phrase];
  }

  /** Whether a microphone's text would be taken for an echo of the loopback role's recent phrases if it were finished now. */
  wouldBeEcho(role: string, text: string, now: number = Date.now()): boolean {
    if (deviceTypeOf(role) === 'LOOPBACK') return false;
    return this.recentLoopback.some((played) => isEchoOf({ text, finishedAt: now }, played));
  }

  /** The delete-all button: the transcript and the input are cleared. */
  deleteAll(): void {
    this.messages = [];
    this.inputText = '';
  }

  setEdit(id: string): void {
    const entry = this.find(id);
    if (entry) entry.edit = true;
  }

  /** An empty text leaves the phrase as it was. */
  saveEdit(id: string, text: string): void {
    const entry = this.find(id);
    if (!entry) return;
    if (text) entry.message = text;
    entry.edit = false;
  }

  cancelEdit(id: string): void {
    const entry = this.find(id);
    if (entry) entry.edit = false;
  }

  /** At the end of a conversation. */
  resetStore(): void {
    this.messages = [];
    this.inputText = '';
    this.recentLoopback = [];
  }

  /** Remembers a loopback phrase; for a microphone's, whether it echoes one remembered. */
  private isEcho(role: string, phrase: FinishedPhrase): boolean {
    this.recentLoopback = this.recentLoopback.filter((p) => phrase.finishedAt - p.finishedAt <= ECHO_MAX_DELAY_MS);
    if (deviceTypeOf(role) === 'LOOPBACK') {
      this.recentLoopback.push(phrase);
      return false;
    }
    return this.recentLoopback.some((played) => isEchoOf(phrase, played));
  }

  /** With the role's auto-send on, its finished phrases but the echoes leave the transcript and are handed back. */
  private takeAutoSent(role: string): TranscriptMessage[] {
    if (!this.dialog.isRoleAutoSendEnabled(role)) return [];
    const phrases = this.finished().filter((m) => m.role === role && !m.echo);
    if (phrases.length === 0) return [];
    const sent = new Set(phrases.map((m) => m.id));
    this.messages = this.messages.filter((m) => !sent.has(m.id));
    return phrases;
  }

  /** Plain copies of the finished phrases, in list order. */
  private finished(): TranscriptMessage[] {
    return this.messages.filter((m) => !m.isPartial).map((m) => ({ ...m }));
  }

  private partialOf(role: string): TranscriptMessage | undefined {
    return this.messages.find((m) => m.role === role && m.isPartial);
  }

  private find(id: string): TranscriptMessage | undefined {
    return this.messages.find((m) => m.id === id);
  }

  private uniqueId(base: string): string {
    return uniqueAmong(base, new Set(this.messages.map((m) => m.id)));
  }
}

/** `base`, or `base` + "_2", "_3"… when taken: two phrases finished in one millisecond keep distinct ids. */
function uniqueAmong(base: string, taken: Set<string>): string {
  if (!taken.has(base)) return base;
  let n = 2;
  while (taken.has(`${base}_${n}`)) n += 1;
  return `${base}_${n}`;
}
