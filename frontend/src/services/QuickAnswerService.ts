import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { RecognitionResult } from '../local/protocol';
import type { AudioSessionMessagesStore, TranscriptMessage } from '../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../stores/DialogStore';
import { phraseWords } from '../stores/echoPhrase';
import type { SettingsStore } from '../stores/SettingsStore';
import type { AssistantService, QuickAnswer } from './AssistantService';

/** How long a phrase's text must stay the same, its speaker quiet, before its answer starts. */
export const QUICK_STABLE_MS = 150;

/** The same phrases: the same roles in order, the same words (case and punctuation aside). */
export function samePhrases(a: TranscriptMessage[], b: TranscriptMessage[]): boolean {
  return (
    a.length === b.length &&
    a.every((p, i) => p.role === b[i]!.role && phraseWords(p.message).join(' ') === phraseWords(b[i]!.message).join(' '))
  );
}

interface Pending {
  role: string;
  phrases: TranscriptMessage[];
  answer: QuickAnswer;
}

/**
 * The way from a role's recognition results to the model, with the quick
 * answer ("Быстрый ответ"): when a role with auto-send has a phrase whose text
 * has not changed for QUICK_STABLE_MS while its sound has stopped, the phrase
 * goes to the model at once, as its final would send it. The final decides:
 * the same words keep the answer (the phrase counts as sent then); other words,
 * or a text that changes before, drop it without a trace and the phrase goes
 * as it always did. Only one quick answer at a time, and none while another
 * exchange streams; manual sends and roles without auto-send never start one.
 */
@injectable()
export class QuickAnswerService {
  private pending: Pending | null = null;
  /** Per role: the text of its phrase being recognised and since when (ms) it has been that. */
  private readonly texts = new Map<string, { words: string; since: number }>();
  private readonly quiet = new Map<string, boolean>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  /** Quick answers of this conversation: started, and dropped (wasted requests). */
  started = 0;
  dropped = 0;

  constructor(
    @inject(TYPES.AudioSessionMessagesStore) private readonly transcript: AudioSessionMessagesStore,
    @inject(TYPES.AssistantService) private readonly assistant: AssistantService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.SettingsStore) private readonly settings: SettingsStore,
  ) {}

  /** One recognition result of a role: into the transcript; what falls due goes to the model unless a quick answer already asked it. */
  handleResult(role: string, result: RecognitionResult): void {
    const due = this.transcript.handleRecognitionResult(role, result);
    const partial = result?.partial?.text;
    if (partial) {
      this.notePartial(role, partial);
      return;
    }
    if (!result?.finalRefinement?.text) return;
    this.forgetText(role);
    const pending = this.pending?.role === role ? this.pending : null;
    if (pending) {
      this.pending = null;
      if (samePhrases(due, pending.phrases)) {
        pending.answer.keep();
        return;
      }
      this.drop(pending);
    }
    this.assistant.sendPhrases(due);
  }

  /** The role's sound stopped (quiet) or began again. */
  noteQuiet(role: string, quiet: boolean): void {
    this.quiet.set(role, quiet);
    if (quiet) this.check(role);
  }

  /** The role's recognition stopped: a quick answer its final will never decide goes. */
  forgetRole(role: string): void {
    this.forgetText(role);
    this.quiet.delete(role);
    if (this.pending?.role === role) {
      this.drop(this.pending);
      this.pending = null;
    }
  }

  /** The conversation ended: what is left goes, and the counts are told once. */
  endConversation(): void {
    for (const role of [...this.texts.keys(), ...this.quiet.keys()]) this.forgetRole(role);
    if (this.pending) this.forgetRole(this.pending.role);
    if (this.settings.quickAnswer || this.started > 0) {
      console.info(`Quick answers in this conversation: ${this.started} started, ${this.dropped} dropped`);
    }
    this.started = 0;
    this.dropped = 0;
  }

  private notePartial(role: string, text: string): void {
    const words = phraseWords(text).join(' ');
    const known = this.texts.get(role);
    if (known?.words === words) return;
    this.texts.set(role, { words, since: Date.now() });
    // The speaker went on: the answer to what came before is not the one wanted.
    if (this.pending?.role === role) {
      this.drop(this.pending);
      this.pending = null;
    }
    this.schedule(role, QUICK_STABLE_MS);
  }

  private check(role: string): void {
    const known = this.texts.get(role);
    if (!known || this.quiet.get(role) !== true) return;
    if (!this.settings.quickAnswer || !this.dialog.isRoleAutoSendEnabled(role)) return;
    if (this.pending || this.assistant.busy) return;
    const waited = Date.now() - known.since;
    if (waited < QUICK_STABLE_MS) {
      this.schedule(role, QUICK_STABLE_MS - waited);
      return;
    }
    const text = this.transcript.partialTextOf(role);
    if (text === undefined || phraseWords(text).join(' ') !== known.words || known.words === '') return;
    if (this.transcript.wouldBeEcho(role, text)) return;
    const phrases = this.transcript.previewAutoSend(role);
    const answer = this.assistant.startQuickAnswer(phrases);
    if (!answer) return;
    this.started += 1;
    this.pending = { role, phrases, answer };
  }

  private drop(pending: Pending): void {
    pending.answer.drop();
    this.dropped += 1;
  }

  private schedule(role: string, ms: number): void {
    clearTimeout(this.timers.get(role));
    this.timers.set(
      role,
      setTimeout(() => {
        this.timers.delete(role);
        this.check(role);
      }, ms),
    );
  }

  private forgetText(role: string): void {
    this.texts.delete(role);
    clearTimeout(this.timers.get(role));
    this.timers.delete(role);
  }
}
