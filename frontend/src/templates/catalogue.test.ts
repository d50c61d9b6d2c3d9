import { describe, expect, it, vi } from 'vitest';
import { CATALOGUE_CACHE_MS, CatalogueCache, catalogueList } from './catalogue';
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
