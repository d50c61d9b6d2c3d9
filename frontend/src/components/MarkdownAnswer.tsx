import { memo, useMemo } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import 'katex/dist/katex.min.css';

// An answer's Markdown (GitHub extensions and TeX math), with raw HTML left
// out and every link and image address replaced by "#". A streaming answer
// changes only at its end, so the text is cut into top-level blocks and only
// blocks whose text changed are parsed and rendered again.

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex];
const nowhere = () => '#';
const components: Components = {
  a: ({ children }) => (
    <a href="#" onClick={(e) => e.preventDefault()}>
      {children}
    </a>
  ),
};

/**
 * Splits Markdown into top-level blocks at empty lines outside fenced code and
 * display math. Text whose parts refer to each other across blocks (footnotes,
 * link reference definitions) stays one block.
 */
export function splitBlocks(text: string): string[] {
  if (/^\s{0,3}\[[^\]]+\]:/m.test(text)) return [text];
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let math = false;
  const flush = () => {
    if (current.length > 0) blocks.push(current.join('\n'));
    current = [];
  };
  for (const line of text.split('\n')) {
    const trimmed = line.trim();
    if (fence === null && !math && trimmed === '') {
      flush();
      continue;
    }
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

const Block = memo(function Block({ text }: { text: string }) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      urlTransform={nowhere}
      skipHtml
      components={components}
    >
      {text}
    </ReactMarkdown>
  );
});

export function MarkdownAnswer({ content }: { content: string }) {
  const blocks = useMemo(() => splitBlocks(content), [content]);
  return (
    <>
      {blocks.map((block, i) => (
        <Block key={i} text={block} />
      ))}
    </>
  );
}
