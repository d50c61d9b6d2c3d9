import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render } from '@testing-library/react';
import { MarkdownAnswer, SETTLE_MS, splitBlocks, splitGrowing } from './MarkdownAnswer';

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

describe('MarkdownAnswer while the answer grows', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // The text as it stands mid-stream; what the reader sees in it; how many formulas are typeset;
  // elements that must be there, and elements that must not.
  it.each([
    ['an open inline formula is its source, with no Markdown inside it', 'Энергия $E=mc^2$ и сумма $\\sum_{k=1}^{n} k*2*', 'Энергия  и сумма $\\sum_{k=1}^{n} k*2*', 1, [], ['em']],
    ['an open display formula is its source, line by line, apart from the paragraph before it', 'Интеграл:\n$$\n\\int_0^1 x^2 \\, dx', 'Интеграл:\n$$\n\\int_0^1 x^2 \\, dx', 0, ['p + p'], ['.katex-error']],
    ['a closed inline formula is typeset', 'Энергия $E=mc^2$ и', 'Энергия  и', 1, [], []],
    ['a closed display formula is typeset', '$$\n\\int_0^1 x^2 \\, dx\n$$', '', 1, ['.katex-display'], []],
    ['a price is no formula', 'Цена 5 $ за **штуку**', 'Цена 5 $ за штуку', 0, ['strong'], []],
    ['an escaped dollar is no formula', 'Цена \\$5 за **штуку**', 'Цена $5 за штуку', 0, ['strong'], []],
    ['a dollar in a code span is no formula', 'Команда `echo $HOME` и **флаг**', 'Команда echo $HOME и флаг', 0, ['code', 'strong'], []],
    ['only the last block grows: an unpaired dollar before it keeps its Markdown', 'Цена $5 и **скидка**\n\nДалее', 'Цена $5 и скидка', 0, ['strong'], []],
  ])('%s', (_name, content, shown, formulas, present, absent) => {
    const { container } = render(<MarkdownAnswer content={content} />);
    const text = (container.textContent ?? '').replace(/\u200b/g, '');
    // Typeset formulas read as MathML and KaTeX glyphs; the rest is what the reader sees.
    const plain = [...container.querySelectorAll('.katex')].reduce((t, k) => t.replace(k.textContent ?? '', ''), text);
    expect(plain.startsWith(shown)).toBe(true);
    expect(container.querySelectorAll('.katex')).toHaveLength(formulas);
    for (const selector of present) expect(container.querySelector(selector), selector).not.toBeNull();
    for (const selector of absent) expect(container.querySelector(selector), selector).toBeNull();
  });

  it('typesets a formula left open once the text has stopped changing, as in a finished answer', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<MarkdownAnswer content={'$$\n\\int_0^1 x'} />);
    expect(container.querySelector('.katex')).toBeNull();
    act(() => vi.advanceTimersByTime(SETTLE_MS - 1));
    rerender(<MarkdownAnswer content={'$$\n\\int_0^1 x^2'} />);
    act(() => vi.advanceTimersByTime(SETTLE_MS - 1));
    expect(container.querySelector('.katex')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(container.querySelector('.katex-display')).not.toBeNull();
    rerender(<MarkdownAnswer content={'$$\n\\int_0^1 x^2\n$$\n\nИ $\\frac{1}{'} />);
    expect(container.querySelectorAll('.katex')).toHaveLength(1);
    expect(container.textContent).toContain('И $\\frac{1}{');
  });

  it('ends, after streaming, exactly as the whole answer drawn at once', () => {
    vi.useFakeTimers();
    const text = 'Раздел\n\nЭнергия $E=mc^2$ и $\\frac{1}{2}$, цена 5 $.\n\n$$\n\\int_0^1 x \\, dx\n$$\n\n| a | $b$ |\n|---|---|\n| `$c` | 1 |\n\n```math\n\\sqrt{2}\n```\n\nКонец $\\alpha *b*';
    const streamed = render(<MarkdownAnswer content={text.slice(0, 1)} />);
    for (let n = 2; n <= text.length; n += 5) streamed.rerender(<MarkdownAnswer content={text.slice(0, n)} />);
    streamed.rerender(<MarkdownAnswer content={text} />);
    const whole = render(<MarkdownAnswer content={text} />);
    act(() => vi.advanceTimersByTime(SETTLE_MS));
    expect(streamed.container.querySelectorAll('.katex').length).toBe(5);
    // React leaves an empty style attribute on an element whose style it took back.
    const html = (c: HTMLElement) => c.innerHTML.replaceAll(' style=""', '');
    expect(html(streamed.container)).toBe(html(whole.container));
  });
});
