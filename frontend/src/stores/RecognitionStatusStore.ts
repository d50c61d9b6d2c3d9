import { injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';

/** How a speaker role's recognition is doing in the open conversation. */
export type RoleRecognitionStatus = { state: 'working' } | { state: 'failed'; reason: string };

const WORKING: RoleRecognitionStatus = { state: 'working' };

/**
 * The recognition health of each speaker role during a conversation: working,
 * or failed with the reason the native side gave. A failure episode runs from
 * a role's first failure to its recovery; the store tells its callers where an
 * episode begins and ends, so that each is announced once.
 */
@injectable()
export class RecognitionStatusStore {
  /** Role key → status; a role with no entry is working. */
  readonly roles = new Map<string, RoleRecognitionStatus>();
  /** The last failure that belonged to no session, while the conversation lasts. */
  unattributedFailure: string | null = null;

  constructor() {
    makeAutoObservable(this, {}, { autoBind: true });
  }

  statusOf(roleKey: string): RoleRecognitionStatus {
    return this.roles.get(roleKey) ?? WORKING;
  }

  /** Records the reason; true when this failure begins an episode (the role was working). */
  markFailed(roleKey: string, reason: string): boolean {
    const began = this.statusOf(roleKey).state === 'working';
    this.roles.set(roleKey, { state: 'failed', reason });
    return began;
  }

  /** True when this ends an episode (the role had failed). */
  markWorking(roleKey: string): boolean {
    const ended = this.statusOf(roleKey).state === 'failed';
    this.roles.delete(roleKey);
    return ended;
  }

  /** Records a failure of no session; true when it differs from the last one. */
  markUnattributedFailure(reason: string): boolean {
    if (this.unattributedFailure === reason) return false;
    this.unattributedFailure = reason;
    return true;
  }

  /** The role's session is gone (stopped, or replaced by a new one): nothing is known of the next. */
  forget(roleKey: string): void {
    this.roles.delete(roleKey);
  }

  /** The conversation ended. */
  reset(): void {
    this.roles.clear();
    this.unattributedFailure = null;
  }
}
