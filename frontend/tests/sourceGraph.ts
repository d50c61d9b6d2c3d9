// The page's sources as a graph of relative imports, read as text: what the
// architecture checks walk. Files are given by path ("/src/…", as Vite names
// them) with their text; only relative specifiers name files of the page,
// packages are left out.

/** One import of a file: the specifier as written and the line it starts on. */
export interface ImportSite {
  spec: string;
  line: number;
}

const STATIC = /^[ \t]*(?:import|export)\b[^;'"]*?\bfrom\s*['"]([^'"]+)['"]/gm;
const BARE = /^[ \t]*import\s*['"]([^'"]+)['"]/gm;
const DYNAMIC = /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;

/** The specifiers of `import … from`, `export … from`, `import '…'` and `import('…')`, in order of appearance. */
export function importsOf(text: string): ImportSite[] {
  const sites: Array<ImportSite & { at: number }> = [];
  for (const pattern of [STATIC, BARE, DYNAMIC]) {
    for (const match of text.matchAll(pattern)) {
      const at = match.index + match[0].indexOf(match[1]!);
      sites.push({ spec: match[1]!, at, line: text.slice(0, at).split('\n').length });
    }
  }
  return sites.sort((a, b) => a.at - b.at).map(({ spec, line }) => ({ spec, line }));
}

/** `spec` taken relative to the folder of `from`, with "." and ".." folded away. */
function joinRelative(from: string, spec: string): string {
  const parts = from.split('/').slice(0, -1);
  for (const part of spec.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.' && part !== '') parts.push(part);
  }
  return parts.join('/');
}

/** The file a relative specifier names (as written, or with .ts/.tsx or /index.ts/.tsx), or null. */
export function resolveImport(from: string, spec: string, files: ReadonlySet<string>): string | null {
  if (!spec.startsWith('.')) return null;
  const base = joinRelative(from, spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (files.has(candidate)) return candidate;
  }
  return null;
}

/** File → the files it imports (relative imports that name a file of the set). */
export function importGraph(sources: Readonly<Record<string, string>>): Map<string, string[]> {
  const known = new Set(Object.keys(sources));
  const graph = new Map<string, string[]>();
  for (const [file, text] of Object.entries(sources)) {
    const targets = importsOf(text)
      .map((site) => resolveImport(file, site.spec, known))
      .filter((target): target is string => target !== null);
    graph.set(file, [...new Set(targets)]);
  }
  return graph;
}

/** One circle of imports, as the files in order with the first repeated at the end; null when there is none. */
export function findCycle(graph: ReadonlyMap<string, readonly string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    state.set(node, 'open');
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of [...graph.keys()].sort()) {
    if (state.has(node)) continue;
    const found = visit(node);
    if (found) return found;
  }
  return null;
}
