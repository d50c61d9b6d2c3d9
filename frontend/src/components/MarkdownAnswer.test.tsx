import { describe, expect, it } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import { MarkdownAnswer, splitBlocks, splitGrowing } from './MarkdownAnswer';

describe('splitBlocks', () => {
  it.each([
    ['paragraphs', 'a\n\nb\nc', ['a', 'b\nc']],
    ['a fence keeps its empty lines', 'x\n\n```js\n1\n\n2\n```\n\ny', ['x', '```js\n1\n\n2\n```', 'y']],
    ['display math keeps its empty lines', '$$\na\n\nb\n$$\n\nz', ['$$\na\n\nb\n$$', 'z']],
    ['one-line display math', '$$E=mc^2$$\n\nz', ['$$E=mc^2$$', 'z']],
    ['footnotes stay together', 'a[^1]\n\n[^1]: note', ['a[^1]\n\n[^1]: note']],
    ['link definitions stay together', '[a][x]\n\n[x]: https://e.org "t"', ['[a][x]\n\n[x]: https://e.org "t"']],
    ['a quoted phrase is no definition', '> [speaker]: Добрый день.\n\nb', ['> [speaker]: Добрый день.', 'b']],
  ])('%s', (_name, text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
  });
});

describe('splitGrowing', () => {
  it('gives the blocks of a full split at every step of a growing text, keeping the finished ones', () => {
    const text = 'Intro line\n\n```\ncode\n\nmore\n```\n\n$$\na\n\nb\n$$\n\n| a |\n|---|\n| 1 |\n\nEnd [^1]\n\n[^1]: note\n\nafter';
    let split: ReturnType<typeof splitGrowing> | null = null;
    for (let n = 1; n <= text.length; n += 3) {
      const prefix = text.slice(0, n);
      const next = splitGrowing(split, prefix);
      expect(next.blocks).toEqual(splitBlocks(prefix));
      if (split && !split.whole && !next.whole && split.blocks.length > 1) expect(next.blocks[0]).toBe(split.blocks[0]);
      split = next;
    }
  });
});

describe('MarkdownAnswer', () => {
  it('renders tables and typeset math, leaves raw HTML out and sends links and images nowhere', () => {
    const { container } = render(
      <MarkdownAnswer
        content={'| a | b |\n|---|---|\n| 1 | 2 |\n\nEnergy: $E=mc^2$\n\n<b>bold</b><script>alert(1)</script>\n\n[site](https://example.org) ![img](https://example.org/x.png)'}
      />,
    );
    expect(container.querySelector('table')).not.toBeNull();
    expect(container.querySelector('.katex')).not.toBeNull();
    expect(container.querySelector('b, script')).toBeNull();
    const link = container.querySelector('a')!;
    expect(link.textContent).toBe('site');
    expect(link.getAttribute('href')).toBe('#');
    expect(container.querySelector('img')!.getAttribute('src')).toBe('#');
    expect(fireEvent.click(link)).toBe(false);
  });
});
