import { describe, expect, it, vi } from 'vitest';
import { CATALOGUE_CACHE_MS, CatalogueCache, catalogueList, isSelectedEntry } from './catalogue';
import type { Template } from './types';

const t = (id: number, title = `T${id}`) => ({ id, code: `c${id}`, title, description: '', system: '', template: '' }) as Template;

describe('catalogue cache', () => {
  it('serves the plain list from the cache for 5 minutes; searches and "Мои" always ask the server', async () => {
    let now = 0;
    const cache = new CatalogueCache(() => now);
    const fetch = vi.fn(async () => [t(1)]);
    await cache.load('', false, fetch);
    await cache.load('', false, fetch);
    expect(fetch).toHaveBeenCalledTimes(1);
    await cache.load('a & b', false, fetch);
    await cache.load('a & b', false, fetch);
    await cache.load('', true, fetch);
    await cache.load('', true, fetch);
    expect(fetch).toHaveBeenCalledTimes(5);
    await cache.load('', false, fetch, true);
    expect(fetch).toHaveBeenCalledTimes(6);
    now += CATALOGUE_CACHE_MS;
    await cache.load('', false, fetch);
    expect(fetch).toHaveBeenCalledTimes(7);
  });
});

describe('catalogue list', () => {
  const server = [t(10)];
  const startup = [t(1), t(2)];
  const user = [t(5)];
  it.each([
    ['"Мои" on, no search: server results, then the own ones', true, '', [10, 5]],
    ['"Мои" on with a search: server results alone', true, 'x', [10]],
    ['"Мои" off with a search: server results alone', false, 'x', [10]],
    ['plain: the start-up list, then the own ones', false, '', [1, 2, 5]],
  ])('%s', (_name, own, query, ids) => {
    const list = catalogueList(own, query, server, startup, user);
    expect(list.map((x) => x.id)).toEqual(ids);
    expect(list.filter((x) => x.isCustom).map((x) => x.id)).toEqual(ids.includes(5) ? [5] : []);
  });
});

describe('catalogue list with "Мои" on and no search, where the server answers the own list', () => {
  const own = [t(5), t(6)];
  it.each<[string, Template[], number[]]>([
    ['the whole own list: each once', own, [5, 6]],
    ['a part of it: the rest follows', [t(6)], [6, 5]],
    ['nothing yet: the own list', [], [5, 6]],
  ])('%s, all marked as the user\'s', (_name, server, ids) => {
    const list = catalogueList(true, '', server, [t(1)], own);
    expect(list.map((x) => x.id)).toEqual(ids);
    expect(list.every((x) => x.isCustom)).toBe(true);
  });
});

describe('the selected entry', () => {
  it('is matched by id, not by code: templates made in the editor all have the code ""', () => {
    const made = [{ ...t(5), code: '' }, { ...t(6), code: '' }, { ...t(7), code: '' }];
    expect(made.map((entry) => isSelectedEntry(entry, made[1]))).toEqual([false, true, false]);
    expect(isSelectedEntry(made[0]!, null)).toBe(false);
  });
});
