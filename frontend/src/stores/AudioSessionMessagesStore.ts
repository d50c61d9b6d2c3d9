import { inject, injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';
import { TYPES } from '../di/types';
import type { RecognitionResult } from '../local/protocol';
import type { DialogStore } from './DialogStore';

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
}

/**
 * The live transcript: one entry per phrase, in the order phrases began,
 * fed by each role's recognition results and drained by sending. It sends
 * nothing itself: what is due for sending is handed back to the caller.
 */
@injectable()
export class AudioSessionMessagesStore {
  messages: TranscriptMessage[] = [];
  /** The message input's text. */
  inputText = '';

  constructor(@inject(TYPES.DialogStore) private readonly dialog: DialogStore) {
    makeAutoObservable<AudioSessionMessagesStore, 'dialog'>(this, { dialog: false }, { autoBind: true });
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
    const entry = this.partialOf(role);
    if (entry) {
      entry.message = text;
      return;
    }
    this.messages.push({
      id: this.uniqueId(`partial_${role}_${Date.now()}`),
      role,
      message: text,
      edit: false,
      isPartial: true,
    });
  }

  /** The role's partial phrase becomes finished in its place; without one, a finished phrase is appended. */
  finalizePartialMessage(role: string, text: string): void {
    const id = this.uniqueId(`${role}_${Date.now()}`);
    const entry = this.partialOf(role);
    if (entry) {
      entry.message = text;
      entry.isPartial = false;
      entry.id = id;
      return;
    }
    this.messages.push({ id, role, message: text, edit: false });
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
   * The send button: every finished phrase, plus the typed text (trimmed) as
   * a phrase of the chosen role, is handed back for sending; the transcript,
   * partial phrases included, and the input are cleared.
   */
  takeAll(typedText: string, role: string): TranscriptMessage[] {
    const phrases = this.finished();
    const text = typedText.trim();
    if (text) {
      const taken = new Set(phrases.map((m) => m.id));
      phrases.push({ id: uniqueAmong(`${role}_${Date.now()}`, taken), role, message: text, edit: false });
    }
    this.deleteAll();
    return phrases;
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
  }

  /** With the role's auto-send on, its finished phrases leave the transcript and are handed back. */
  private takeAutoSent(role: string): TranscriptMessage[] {
    if (!this.dialog.isRoleAutoSendEnabled(role)) return [];
    const phrases = this.finished().filter((m) => m.role === role);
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
