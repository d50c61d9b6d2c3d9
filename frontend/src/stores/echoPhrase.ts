// A microphone that hears the speakers repeats the other side's words: a
// phrase finished in a microphone role just after the same words finished in
// the loopback role is taken for such an echo, not for something the user said.

/** Each of the two phrases has at least this many words. */
export const ECHO_MIN_WORDS = 4;
/** The microphone's phrase finished at most this long after the loopback's (ms). */
export const ECHO_MAX_DELAY_MS = 2000;
/** The words the phrases share, as a part of the longer phrase's word count. */
export const ECHO_MIN_OVERLAP = 0.85;

/** A phrase as the rule sees it: its text and when it was finished (ms). */
export interface FinishedPhrase {
  text: string;
  finishedAt: number;
}

/** The words of a text, lower-cased, with punctuation and symbols stripped. */
export function phraseWords(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/[\p{P}\p{S}]+/gu, '')
    .split(/\s+/)
    .filter((word) => word !== '');
}

/** The size of the two word lists' common part (each word counted as often as both have it), over the longer list's length. */
export function wordOverlap(a: string[], b: string[]): number {
  const longer = Math.max(a.length, b.length);
  if (longer === 0) return 0;
  const counts = new Map<string, number>();
  for (const word of a) counts.set(word, (counts.get(word) ?? 0) + 1);
  let common = 0;
  for (const word of b) {
    const left = counts.get(word) ?? 0;
    if (left === 0) continue;
    counts.set(word, left - 1);
    common += 1;
  }
  return common / longer;
}

/** The microphone's phrase repeats the loopback's one: an echo of the other side. */
export function isEchoOf(microphone: FinishedPhrase, loopback: FinishedPhrase): boolean {
  const delay = microphone.finishedAt - loopback.finishedAt;
  if (delay < 0 || delay > ECHO_MAX_DELAY_MS) return false;
  const heard = phraseWords(microphone.text);
  const played = phraseWords(loopback.text);
  if (heard.length < ECHO_MIN_WORDS || played.length < ECHO_MIN_WORDS) return false;
  return wordOverlap(heard, played) >= ECHO_MIN_OVERLAP;
}
