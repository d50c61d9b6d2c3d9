import type { Element, ElementContent, Root } from 'hast';
import { fromHtmlIsomorphic } from 'hast-util-from-html-isomorphic';
import { toText } from 'hast-util-to-text';
import katex from 'katex';
import { SKIP, visitParents } from 'unist-util-visit-parents';

// Typesets math as rehype-katex does (the same elements, the same KaTeX
// options, the same fallbacks), keeping what each formula became: a streaming
// answer draws its growing block again and again with the same formulas in it,
// and a KaTeX run plus parsing its HTML costs far more than the copy kept.

const LIMIT = 2000;
const typeset = new Map<string, ElementContent[]>();

function render(value: string, displayMode: boolean): ElementContent[] {
  let result: string | ElementContent[];
  try {
    result = katex.renderToString(value, { displayMode, throwOnError: true });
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

export default function rehypeKatexCached() {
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
