import type { Template } from './types';

// The templates catalogue: server lists cached for 5 minutes, and the rules of
// which list is shown.

export const CATALOGUE_CACHE_MS = 5 * 60 * 1000;
export const SEARCH_DEBOUNCE_MS = 300;

export function cacheKey(query: string, own: boolean): string {
  return `${query || 'all'}_${own}`;
}

export class CatalogueCache {
  private readonly entries = new Map<string, { at: number; list: Template[] }>();

  constructor(private readonly now: () => number = Date.now) {}

  /**
   * The server list for the query and switch. Every list is kept; only the
   * plain one (no search text, "Мои" off) may come from the cache, and not
   * when `fresh` is asked for.
   */
  async load(query: string, own: boolean, fetch: () => Promise<Template[]>, fresh = false): Promise<Template[]> {
    const key = cacheKey(query, own);
    const plain = !query && !own;
    const kept = this.entries.get(key);
    if (plain && !fresh && kept && this.now() - kept.at < CATALOGUE_CACHE_MS) return kept.list;
    const list = await fetch();
    this.entries.set(key, { at: this.now(), list });
    return list;
  }
}

/**
 * What the panel lists for the switch, the search text and the lists at hand.
 * With "Мои" on and no search the server's answer is the user's own list
 * already: each of the user's templates is listed once, in the server's
 * order (as the user's own), then any of the own list the server did not have.
 */
export function catalogueList(own: boolean, query: string, server: Template[], startup: Template[], user: Template[]): Template[] {
  const mine = user.map((t) => ({ ...t, isCustom: true }));
  if (query) return server;
  if (own) {
    const mineById = new Map(mine.map((t) => [t.id, t]));
    const listed = server.map((t) => mineById.get(t.id) ?? t);
    const ids = new Set(listed.map((t) => t.id));
    return [...listed, ...mine.filter((t) => !ids.has(t.id))];
  }
  return [...startup, ...mine];
}

/** Whether a list entry is the selected template: the same id (templates made in the editor share an empty code). */
export function isSelectedEntry(entry: Template, selected: Template | null | undefined): boolean {
  return !!selected && entry.id === selected.id;
}
