import { describe, expect, it } from 'vitest';
import { findCycle, importGraph, importsOf, resolveImport } from './sourceGraph';

// The page's one direction: no circle of imports anywhere under src/, and
// views (screens, components) reach the native layer, the network and the
// browser's storage only through services and stores.

// Every source file of the page with its text, keyed "/src/…".
const SOURCES = import.meta.glob<string>(['/src/**/*.ts', '/src/**/*.tsx', '!/src/**/*.d.ts'], { query: '?raw', import: 'default', eager: true });
const VIEW_FOLDERS = ['/src/screens/', '/src/components/'];
const NATIVE = '/src/native/';
const isTest = (path: string) => /\.test\.tsx?$/.test(path);

/** What a view file does that only services and stores may do, one text per place. */
function viewViolations(file: string, text: string, files: ReadonlySet<string>): string[] {
  const found: string[] = [];
  for (const site of importsOf(text)) {
    const target = resolveImport(file, site.spec, files);
    if (target?.startsWith(NATIVE)) found.push(`${site.line}: imports ${site.spec}`);
  }
  text.split('\n').forEach((line, i) => {
    if (/\bfetch\s*\(/.test(line)) found.push(`${i + 1}: calls fetch(`);
    if (/\blocalStorage\b/.test(line)) found.push(`${i + 1}: touches localStorage`);
  });
  return found;
}

describe('the checks themselves', () => {
  it.each<[string, string, string[]]>([
    ['static, type-only and re-exports', "import a from './a';\nimport type { B } from '../b';\nexport { c } from './c';\nexport * from './d';", ['./a', '../b', './c', './d']],
    ['an import over several lines', "import {\n  x,\n  y,\n} from './xy';", ['./xy']],
    ['a side-effect import and a dynamic one', "import './style.css';\nconst load = () => import('./lazy');", ['./style.css', './lazy']],
    ['packages too (left out later by resolving)', "import { observer } from 'mobx-react-lite';", ['mobx-react-lite']],
    ['not an import: a string mentioning from', "const text = 'taken from here';\nexport const from = 1;", []],
  ])('reads imports: %s', (_title, text, specs) => {
    expect(importsOf(text).map((site) => site.spec)).toEqual(specs);
  });

  it.each<[string, Record<string, string[]>, string[] | null]>([
    ['a line', { a: ['b'], b: ['c'], c: [] }, null],
    ['a diamond', { a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
    ['two files', { a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
    ['a longer circle below a clean start', { a: ['b'], b: ['c'], c: ['d'], d: ['b'] }, ['b', 'c', 'd', 'b']],
    ['a file importing itself', { a: ['a'] }, ['a', 'a']],
  ])('finds circles: %s', (_title, edges, cycle) => {
    expect(findCycle(new Map(Object.entries(edges)))).toEqual(cycle);
  });

  it('resolves relative imports to files of the set, with or without the ending or an index file', () => {
    const files = new Set(['/p/src/a.ts', '/p/src/b.tsx', '/p/src/lib/index.ts']);
    expect(['./b', './lib', './a.ts', '../src/lib/../b', './missing', 'react'].map((spec) => resolveImport('/p/src/a.ts', spec, files))).toEqual([
      '/p/src/b.tsx',
      '/p/src/lib/index.ts',
      '/p/src/a.ts',
      '/p/src/b.tsx',
      null,
      null,
    ]);
  });

  it('flags each kind of view violation with its line', () => {
    const file = '/src/screens/X.tsx';
    const files = new Set([file, '/src/native/index.ts', '/src/native/bridge.ts']);
    const text = "import { App } from '../native';\nimport { b } from '../native/bridge';\nconst r = await window.fetch(url);\nlocalStorage.clear();\nconst s = nativeFetch(u);";
    expect(viewViolations(file, text, files)).toEqual([
      "1: imports ../native",
      "2: imports ../native/bridge",
      '3: calls fetch(',
      '4: touches localStorage',
    ]);
  });
});

describe('the page', () => {
  it('has no circle of imports under src/', () => {
    expect(Object.keys(SOURCES).length).toBeGreaterThan(100);
    const cycle = findCycle(importGraph(SOURCES));
    expect(cycle?.join(' -> ') ?? null).toBeNull();
  });

  it('views (screens, components; tests aside) use no native layer, fetch or localStorage', () => {
    const known = new Set(Object.keys(SOURCES));
    const views = Object.keys(SOURCES).filter((file) => VIEW_FOLDERS.some((folder) => file.startsWith(folder)) && !isTest(file));
    expect(views.length).toBeGreaterThan(10);
    const report = views.flatMap((file) => viewViolations(file, SOURCES[file]!, known).map((place) => `${file}:${place}`));
    expect(report).toEqual([]);
  });
});
