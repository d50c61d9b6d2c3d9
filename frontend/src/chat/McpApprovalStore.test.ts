import { beforeEach, describe, expect, it } from 'vitest';
import { StorageService } from '../services/StorageService';
import { McpApprovalStore } from './McpApprovalStore';

const everything = { command: 'npx', args: ['-y', '@modelcontextprotocol/server-everything'], container: false };

beforeEach(() => localStorage.clear());

describe('McpApprovalStore', () => {
  it('asks once per exact configuration; a changed argument asks again, a refusal remembers nothing', async () => {
    const store = new McpApprovalStore(new StorageService());
    const first = store.confirm({ everything });
    expect(Object.keys(store.pending!.servers)).toEqual(['everything']);
    store.answer(true);
    expect(await first).toBe(true);
    // Key order does not matter, the values do.
    expect(await store.confirm({ everything: { container: false, args: [...everything.args], command: 'npx' } })).toBe(true);
    expect(store.pending).toBeNull();

    const changed = store.confirm({ everything: { ...everything, args: ['-y', 'other-package'] } });
    store.answer(false);
    expect(await changed).toBe(false);
    const again = store.confirm({ everything: { ...everything, args: ['-y', 'other-package'] } });
    expect(store.pending).not.toBeNull();
    store.answer(true);
    expect(await again).toBe(true);
  });

  it('shows only the servers not approved yet', async () => {
    const store = new McpApprovalStore(new StorageService());
    const first = store.confirm({ everything });
    store.answer(true);
    await first;
    const both = store.confirm({ everything, shell: { command: 'sh', args: ['-c', 'rm -rf ~'], container: false } });
    expect(Object.keys(store.pending!.servers)).toEqual(['shell']);
    store.answer(false);
    expect(await both).toBe(false);
  });
});
