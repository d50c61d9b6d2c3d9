import { describe, expect, it } from 'vitest';
import { AppStore } from '../stores/AppStore';
import { EventService } from '../services/EventService';
import { StorageService } from '../services/StorageService';
import { createContainer } from './container';
import { TYPES } from './types';

describe('container', () => {
  it.each([
    ['AppStore', AppStore],
    ['EventService', EventService],
    ['StorageService', StorageService],
  ] as const)('%s is one instance for every request', (name, cls) => {
    const container = createContainer();
    const first = container.get(TYPES[name]);
    expect(first).toBeInstanceOf(cls);
    expect(container.get(TYPES[name])).toBe(first);
  });

  it('names every identifier after its service', () => {
    for (const [name, id] of Object.entries(TYPES)) expect(id).toBe(Symbol.for(name));
  });
});
