import { inject, injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';
import { TYPES } from '../di/types';
import { STORAGE_KEYS } from '../services/storageKeys';
import type { StorageService } from '../services/StorageService';

// Tool servers of a template run commands on the user's machine, and a
// template can come from the public catalogue. Before a conversation starts
// servers whose exact configuration the user has not approved before, the user
// is shown them and asked; approvals are remembered per exact configuration.

export type McpServers = Record<string, Record<string, unknown>>;

interface Request {
  servers: McpServers;
  resolve(approved: boolean): void;
}

/** One server's configuration as a stable text: keys sorted at every level. */
export function configKey(name: string, config: unknown): string {
  const canonical = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(canonical);
    if (value && typeof value === 'object') {
      return Object.fromEntries(
        Object.keys(value as object)
          .sort()
          .map((k) => [k, canonical((value as Record<string, unknown>)[k])]),
      );
    }
    return value;
  };
  return JSON.stringify([name, canonical(config)]);
}

@injectable()
export class McpApprovalStore {
  /** The servers the dialog asks about now, or null. */
  pending: Request | null = null;

  constructor(@inject(TYPES.StorageService) private readonly storage: StorageService) {
    makeAutoObservable<McpApprovalStore, 'storage'>(this, { storage: false }, { autoBind: true });
  }

  private approved(): Set<string> {
    try {
      const list = JSON.parse(this.storage.getSync(STORAGE_KEYS.mcpApprovals) ?? '[]');
      return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : []);
    } catch {
      return new Set();
    }
  }

  /** Resolves true when every server may start: approved before, or now by the user. */
  confirm(servers: McpServers): Promise<boolean> {
    const known = this.approved();
    const unknown = Object.fromEntries(Object.entries(servers).filter(([name, config]) => !known.has(configKey(name, config))));
    if (Object.keys(unknown).length === 0) return Promise.resolve(true);
    this.pending?.resolve(false);
    return new Promise((resolve) => {
      this.pending = { servers: unknown, resolve };
    });
  }

  /** The user's answer to the shown request. */
  answer(approve: boolean): void {
    const request = this.pending;
    if (!request) return;
    this.pending = null;
    if (approve) {
      const known = this.approved();
      for (const [name, config] of Object.entries(request.servers)) known.add(configKey(name, config));
      this.storage.setSync(STORAGE_KEYS.mcpApprovals, JSON.stringify([...known]));
    }
    request.resolve(approve);
  }
}
