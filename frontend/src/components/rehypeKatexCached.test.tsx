import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import ReactMarkdown, { type Options } from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkMath from 'remark-math';
import rehypeKatexCached from './rehypeKatexCached';

const draw = (text: string, plugin: NonNullable<Options['rehypePlugins']>[number]) =>
  render(<ReactMarkdown remarkPlugins={[remarkMath]} rehypePlugins={[plugin]}>{text}</ReactMarkdown>).container.innerHTML;

describe('rehypeKatexCached', () => {
  // rehype-katex is the reference: the same text must become the same elements, the first time and from the cache.
  it.each([
    ['inline', 'Энергия $E=mc^2$.'],
    ['display', '$$\n\\int_0^1 x^2 \\, dx\n$$'],
    ['the same formula inline and as display', '$\\frac{a}{b}$\n\n$$\n\\frac{a}{b}\n$$'],
    ['a math fence', '```math\n\\sqrt{2}\n```'],
    ['a formula KaTeX cannot parse', 'Ошибка $\\frac{1}{$ и $\\unknownmacro{x}$'],
    ['an error KaTeX does not handle itself', '$\\href{https://example.org}{x}$'],
  ])('%s', (_name, text) => {
    const reference = draw(text, rehypeKatex);
    expect(draw(text, rehypeKatexCached)).toBe(reference);
    expect(draw(text, rehypeKatexCached)).toBe(reference);
  });
});
