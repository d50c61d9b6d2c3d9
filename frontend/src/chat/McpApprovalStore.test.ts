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

describe('McpApprovalStore: an approval covers every value the dialog shows', () => {
  const base = {
    command: 'node',
    args: ['server.js'],
    env: { API_TOKEN: 'secret-1' },
    url: 'http://127.0.0.1:9000/sse',
    container: { image: 'mcp/files:1', volumes: { '/home/u/docs': '/docs' }, env: { LANG: 'C' } },
  };
  it.each<[string, Record<string, unknown>]>([
    ['the command', { ...base, command: 'bash' }],
    ['an argument', { ...base, args: ['other.js'] }],
    ['a new environment variable', { ...base, env: { ...base.env, LD_PRELOAD: '/tmp/x.so' } }],
    ['the value of an environment variable (not shown, still asked)', { ...base, env: { API_TOKEN: 'secret-2' } }],
    ['the address', { ...base, url: 'http://evil.example/sse' }],
    ['the container image', { ...base, container: { ...base.container, image: 'mcp/files:2' } }],
    ['a volume', { ...base, container: { ...base.container, volumes: { '/': '/host' } } }],
    ["the container's environment", { ...base, container: { ...base.container, env: { LANG: 'C', HOME: '/root' } } }],
  ])('a change of %s asks again', async (_title, changed) => {
    const store = new McpApprovalStore(new StorageService());
    const first = store.confirm({ files: base });
    store.answer(true);
    await first;
    void store.confirm({ files: changed });
    expect(store.pending).not.toBeNull();
  });
});
