import type { Element, ElementContent, Root } from 'hast';
import { fromHtmlIsomorphic } from 'hast-util-from-html-isomorphic';
import { toText } from 'hast-util-to-text';
import katex from 'katex';
import { memo, type ComponentPropsWithoutRef } from 'react';
import type { ExtraProps } from 'react-markdown';
import { SKIP, visitParents } from 'unist-util-visit-parents';

// Math typeset as rehype-katex does it (the same elements, the same KaTeX
// options, the same fallbacks), made cheap to draw again: a streaming answer
// draws its growing block again and again with the same formulas in it. What
// KaTeX made of a formula is kept, and a formula reaches the page as one
// element holding KaTeX's HTML, drawn once and left alone while the text
// around it changes. (KaTeX runs without `trust`, so its HTML carries no link,
// image or style from the answer.)

const LIMIT = 2000;
const typeset = new Map<string, ElementContent[]>();

/** The property of the element that holds a typeset formula's inner HTML. */
const FORMULA = 'dataKatexFormula';

function formulaElement(inner: string): Element {
  return { type: 'element', tagName: 'span', properties: { [FORMULA]: inner }, children: [] };
}

function render(value: string, displayMode: boolean): ElementContent[] {
  let result: string | ElementContent[];
  try {
    const html = katex.renderToString(value, { displayMode, throwOnError: true });
    const [open, close] = displayMode ? ['<span class="katex-display"><span class="katex">', '</span></span>'] : ['<span class="katex">', '</span>'];
    if (html.startsWith(open) && html.endsWith(close)) {
      const formula = formulaElement(html.slice(open.length, html.length - close.length));
      return displayMode ? [{ type: 'element', tagName: 'span', properties: { className: ['katex-display'] }, children: [formula] }] : [formula];
    }
    result = html;
  } catch (error) {
    try {
      result = katex.renderToString(value, { displayMode, strict: 'ignore', throwOnError: false });
    } catch {
      result = [
        {
          type: 'element',
          tagName: 'span',
          properties: { className: ['katex-error'], style: 'color:#cc0000', title: String(error) },
          children: [{ type: 'text', value }],
        },
      ];
    }
  }
  return typeof result === 'string' ? (fromHtmlIsomorphic(result, { fragment: true }).children as ElementContent[]) : result;
}

/** A formula's elements: a fresh copy of what it became the first time. */
function typesetFormula(value: string, displayMode: boolean): ElementContent[] {
  const key = (displayMode ? 'D' : 'I') + value;
  let nodes = typeset.get(key);
  if (!nodes) {
    nodes = render(value, displayMode);
    if (typeset.size >= LIMIT) typeset.delete(typeset.keys().next().value!);
    typeset.set(key, nodes);
  }
  return structuredClone(nodes);
}

/** The rehype plugin: math elements from remark-math (and ```math fences) typeset. */
export function rehypeTypesetMath() {
  return (tree: Root) => {
    visitParents(tree, 'element', (element: Element, parents) => {
      const classes = Array.isArray(element.properties.className) ? element.properties.className : [];
      const languageMath = classes.includes('language-math');
      const mathDisplay = classes.includes('math-display');
      if (!languageMath && !mathDisplay && !classes.includes('math-inline')) return;
      let parent = parents.at(-1);
      let scope: Element = element;
      let displayMode = mathDisplay;
      // A ```math fence: the <pre> around its <code> goes too, and it is display math.
      if (element.tagName === 'code' && languageMath && parent?.type === 'element' && parent.tagName === 'pre') {
        scope = parent;
        parent = parents.at(-2);
        displayMode = true;
      }
      if (!parent) return;
      const value = toText(scope, { whitespace: 'pre' });
      parent.children.splice(parent.children.indexOf(scope), 1, ...typesetFormula(value, displayMode));
      return SKIP;
    });
  };
}

const Formula = memo(function Formula({ html }: { html: string }) {
  return <span className="katex" dangerouslySetInnerHTML={{ __html: html }} />;
});

/** The `span` of the Markdown renderer's components: a typeset formula, or a plain span. */
export function MathSpan({ node: _node, ...props }: ComponentPropsWithoutRef<'span'> & ExtraProps) {
  const html = (props as Record<string, unknown>)['data-katex-formula'];
  return typeof html === 'string' ? <Formula html={html} /> : <span {...props} />;
}
