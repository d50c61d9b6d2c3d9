import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import ReactMarkdown, { type Options } from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkMath from 'remark-math';
import { MathSpan, rehypeTypesetMath } from './typesetMath';

/** The page as it looks: style attributes written the way the browser writes them back. */
function draw(text: string, options: Partial<Options>): string {
  const { container } = render(
    <ReactMarkdown remarkPlugins={[remarkMath]} {...options}>
      {text}
    </ReactMarkdown>,
  );
  for (const el of container.querySelectorAll<HTMLElement>('[style]')) el.setAttribute('style', el.style.cssText);
  return container.innerHTML;
}

describe('rehypeTypesetMath', () => {
  // rehype-katex is the reference: the same text must look the same, the first time and from what was kept.
  it.each([
    ['inline', 'Энергия $E=mc^2$.'],
    ['display', '$$\n\\int_0^1 x^2 \\, dx\n$$'],
    ['the same formula inline and as display', '$\\frac{a}{b}$\n\n$$\n\\frac{a}{b}\n$$'],
    ['a math fence', '```math\n\\sqrt{2}\n```'],
    ['a formula KaTeX cannot parse', 'Ошибка $\\frac{1}{$ и $\\unknownmacro{x}$'],
    ['commands that would need trust', '$\\href{https://example.org}{x} \\url{https://example.org} \\includegraphics{x.png}$'],
  ])('%s', (_name, text) => {
    const reference = draw(text, { rehypePlugins: [rehypeKatex] });
    const ours = { rehypePlugins: [rehypeTypesetMath], components: { span: MathSpan } };
    expect(draw(text, ours)).toBe(reference);
    expect(draw(text, ours)).toBe(reference);
  });
});
