// The end of a streaming answer often holds a formula whose closing "$" (or
// "$$") has not arrived yet. Typesetting half a formula costs a KaTeX run on
// every redraw and shows an error or a wrong formula, so until it closes the
// formula's source is shown as plain text.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const DISPLAY_OPEN = /^ {0,3}(\${2,})[^$]*$/;
const DISPLAY_CLOSE = /^ {0,3}(\${2,})[ \t]*$/;
const ASCII_PUNCTUATION = /[!-/:-@[-`{-~]/g;
const ESCAPABLE = /[!-/:-@[-`{-~]/;

function runLength(text: string, at: number, char: string): number {
  let end = at;
  while (text[end] === char) end++;
  return end - at;
}

/** Where the next run of exactly `size` copies of `char` starts at or after `from` (before `end`), or -1. */
function findRun(text: string, from: number, end: number, char: string, size: number): number {
  for (let i = text.indexOf(char, from); i !== -1 && i < end; i = text.indexOf(char, i)) {
    const n = runLength(text, i, char);
    if (n === size && i + n <= end) return i;
    i += n;
  }
  return -1;
}

/**
 * Where an inline formula opens in `text[start, end)` without closing, or -1.
 * Pairs "$" runs as Markdown math does (a run closes at the next run of the
 * same length), skipping escaped characters and code spans. An unpaired run
 * counts as an opening only when a character other than white space follows
 * it, or nothing yet: "5 $ за штуку" holds no formula.
 */
function openInline(text: string, start: number, end: number): number {
  let i = start;
  while (i < end) {
    const c = text[i];
    if (c === '\\' && i + 1 < end && ESCAPABLE.test(text[i + 1])) {
      i += 2;
    } else if (c === '`' || c === '$') {
      const n = runLength(text, i, c);
      const close = findRun(text, i + n, end, c, n);
      if (close !== -1) {
        i = close + n;
      } else if (c === '$' && (i + n === text.length || (i + n < end && /\S/.test(text[i + n])))) {
        return i;
      } else {
        i += n;
      }
    } else {
      i++;
    }
  }
  return -1;
}

interface OpenMath {
  start: number;
  display: boolean;
}

/**
 * The formula left open at the end of `text`, or null when every formula in
 * it is closed. Display math ("$$" on a line of its own, up to a line of
 * "$$") and fenced code are followed line by line; the rest is searched for
 * inline formulas paragraph by paragraph.
 */
export function findOpenMath(text: string): OpenMath | null {
  let fence: string | null = null;
  let display: { start: number; size: number } | null = null;
  let inlineStart = -1;
  const inline = (end: number) => {
    const found = inlineStart === -1 ? -1 : openInline(text, inlineStart, end);
    inlineStart = -1;
    return found;
  };
  let offset = 0;
  for (const line of text.split('\n')) {
    const lineStart = offset;
    offset += line.length + 1;
    if (fence !== null) {
      const marker = FENCE.exec(line)?.[1];
      if (marker && marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) fence = null;
      continue;
    }
    if (display !== null) {
      const close = DISPLAY_CLOSE.exec(line)?.[1];
      if (close && close.length >= display.size) display = null;
      continue;
    }
    const marker = FENCE.exec(line)?.[1];
    const opener = DISPLAY_OPEN.exec(line)?.[1];
    if (marker || opener || line.trim() === '') {
      const found = inline(lineStart);
      if (found !== -1) return { start: found, display: false };
      if (marker) fence = marker;
      else if (opener) display = { start: lineStart + line.indexOf('$'), size: opener.length };
      continue;
    }
    if (inlineStart === -1) inlineStart = lineStart;
  }
  if (display !== null) return { start: display.start, display: true };
  const found = inline(text.length);
  return found === -1 ? null : { start: found, display: false };
}

/**
 * The growing end of an answer as it is shown while it streams: a formula
 * still open is shown as its source, character for character (every ASCII
 * punctuation mark escaped, so no Markdown applies to it); an open display
 * formula keeps its lines and stands apart from the paragraph before it.
 */
export function withOpenMathAsText(text: string): string {
  const open = findOpenMath(text);
  if (open === null) return text;
  const head = text.slice(0, open.start);
  const tail = text.slice(open.start);
  const escape = (s: string) => s.replace(ASCII_PUNCTUATION, '\\$&');
  if (!open.display) return head + escape(tail);
  const apart = head === '' || head.endsWith('\n\n') ? '' : head.endsWith('\n') ? '\n' : '\n\n';
  return head + apart + tail.split('\n').map(escape).join('\\\n');
}
