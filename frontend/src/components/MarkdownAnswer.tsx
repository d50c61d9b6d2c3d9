import { memo, useEffect, useMemo, useRef, useState } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import 'katex/dist/katex.min.css';
import { withOpenMathAsText } from './openMath';
import { MathSpan, rehypeTypesetMath } from './typesetMath';

// An answer's Markdown (GitHub extensions and TeX math), with raw HTML left
// out and every link and image address replaced by "#". A streaming answer
// changes only at its end, so the text is cut into top-level blocks and only
// blocks whose text changed are parsed and rendered again; in the last block,
// the growing one, a formula still open is shown as its source until it
// closes.

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeTypesetMath];
const nowhere = () => '#';
const components: Components = {
  span: MathSpan,
  a: ({ children }) => (
    <a href="#" onClick={(e) => e.preventDefault()}>
      {children}
    </a>
  ),
};

// Footnote definitions, and link reference definitions ("[label]: destination 'title'");
// "[speaker]: words" (how phrases are quoted) is neither.
const REFERENCE_DEFINITION = /^\s{0,3}(\[\^[^\]]+\]:|\[[^\]]+\]:[ \t]*(<[^>\n]*>|\S+)([ \t]+("[^"\n]*"|'[^'\n]*'|\([^)\n]*\)))?[ \t]*$)/m;

/** Blocks with the offset where each starts in the text. */
function splitWithOffsets(text: string): Array<{ text: string; start: number }> {
  const blocks: Array<{ text: string; start: number }> = [];
  let current: string[] = [];
  let currentStart = 0;
  let offset = 0;
  let fence: string | null = null;
  let math = false;
  const flush = () => {
    if (current.length > 0) blocks.push({ text: current.join('\n'), start: currentStart });
    current = [];
  };
  for (const line of text.split('\n')) {
    const lineStart = offset;
    offset += line.length + 1;
    const trimmed = line.trim();
    if (fence === null && !math && trimmed === '') {
      flush();
      continue;
    }
    if (current.length === 0) currentStart = lineStart;
    current.push(line);
    if (!math) {
      const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
      if (fence === null && marker) fence = marker;
      else if (fence !== null && marker && marker[0] === fence[0] && marker.length >= fence.length && trimmed === marker) fence = null;
    }
    if (fence === null && trimmed.startsWith('$$')) {
      // "$$" opens display math; a line that also ends with "$$" (besides the opener) closes it at once.
      const closesHere = trimmed.length > 2 && trimmed.endsWith('$$');
      if (math) math = false;
      else if (!closesHere) math = true;
    } else if (math && trimmed.endsWith('$$')) {
      math = false;
    }
  }
  flush();
  return blocks;
}

/**
 * Splits Markdown into top-level blocks at empty lines outside fenced code and
 * display math. Text whose parts refer to each other across blocks (footnotes,
 * link reference definitions) stays one block.
 */
export function splitBlocks(text: string): string[] {
  if (REFERENCE_DEFINITION.test(text)) return [text];
  return splitWithOffsets(text).map((b) => b.text);
}

interface Split {
  text: string;
  blocks: string[];
  /** Where the last block starts: a growing text is split again only from there. */
  tailStart: number;
  whole: boolean;
}

/**
 * The blocks of a text that usually grows at its end: the blocks before the
 * last one are kept (the same strings), only the rest is split again.
 */
export function splitGrowing(previous: Split | null, text: string): Split {
  if (previous && !previous.whole && text.startsWith(previous.text)) {
    const tail = text.slice(previous.tailStart);
    if (!REFERENCE_DEFINITION.test(tail)) {
      const parts = splitWithOffsets(tail);
      const kept = previous.blocks.slice(0, -1);
      const last = parts.at(-1);
      return {
        text,
        blocks: kept.concat(parts.map((p) => p.text)),
        tailStart: last ? previous.tailStart + last.start : previous.tailStart,
        whole: false,
      };
    }
  }
  if (REFERENCE_DEFINITION.test(text)) return { text, blocks: [text], tailStart: 0, whole: true };
  const parts = splitWithOffsets(text);
  return { text, blocks: parts.map((p) => p.text), tailStart: parts.at(-1)?.start ?? 0, whole: false };
}

// Each block is laid out and painted apart from the others, so a change in one
// leaves the rest as they were; groups of blocks out of view are neither laid
// out nor painted (a long answer has hundreds of blocks, and skipping is
// decided per group: per block, checking which ones are in view costs more
// than it saves).
const blockStyle = { contain: 'layout style paint' } as const;

const Block = memo(function Block({ text }: { text: string }) {
  return (
    <div style={blockStyle}>
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      urlTransform={nowhere}
      skipHtml
      components={components}
    >
      {text}
    </ReactMarkdown>
    </div>
  );
});

// Finished blocks go in groups, so that a growing answer compares a few groups
// per update instead of every block.
const GROUP = 16;
const groupStyle = { contentVisibility: 'auto', containIntrinsicSize: `auto ${3 * GROUP}em` } as const;
const Group = memo(
  function Group({ blocks }: { blocks: string[] }) {
    return (
      <div style={groupStyle}>
        {blocks.map((block, i) => (
          <Block key={i} text={block} />
        ))}
      </div>
    );
  },
  (a, b) => a.blocks.length === b.blocks.length && a.blocks.every((t, i) => t === b.blocks[i]),
);

/**
 * How long the text stays the same before its last block counts as finished:
 * the answer has stopped growing (or paused), and a formula left open there is
 * typeset as it stands, as in any finished block.
 */
export const SETTLE_MS = 1000;

export function MarkdownAnswer({ content }: { content: string }) {
  const split = useRef<Split | null>(null);
  const [settled, setSettled] = useState<string | null>(null);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(content), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [content]);
  const growing = settled !== content;
  const whole = useMemo(() => {
    split.current = splitGrowing(split.current, content);
    return split.current.blocks;
  }, [content]);
  const blocks = useMemo(() => {
    const last = whole.at(-1);
    if (!growing || last === undefined) return whole;
    const shown = withOpenMathAsText(last);
    return shown === last ? whole : [...whole.slice(0, -1), shown];
  }, [whole, growing]);
  const groups: string[][] = [];
  for (let i = 0; i < blocks.length; i += GROUP) groups.push(blocks.slice(i, i + GROUP));
  return (
    <>
      {groups.map((group, i) => (
        <Group key={i} blocks={group} />
      ))}
    </>
  );
}
