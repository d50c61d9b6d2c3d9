import { injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';

/** How a speaker role's recognition is doing in the open conversation. */
export type RoleRecognitionStatus = { state: 'working' } | { state: 'failed'; reason: string };

const WORKING: RoleRecognitionStatus = { state: 'working' };

/** A level below this is silence: nobody is heard in the role. */
export const SILENCE_BELOW_DBFS = -50;
/** A role silent this long, while another role was heard, gets a hint to check its device. */
export const SILENCE_HINT_AFTER_MS = 30_000;

/**
 * The recognition state of each speaker role during a conversation: its
 * health (working, or failed with the reason the native side gave) and the
 * loudness of what it hears. A failure episode runs from a role's first
 * failure to its recovery; the store tells its callers where an episode
 * begins and ends, so that each is announced once. A role that has been
 * silent for SILENCE_HINT_AFTER_MS while another was heard meanwhile is
 * counted as silent until it is heard again.
 */
@injectable()
export class RecognitionStatusStore {
  /** Role key → status; a role with no entry is working. */
  readonly roles = new Map<string, RoleRecognitionStatus>();
  /** The last failure that belonged to no session, while the conversation lasts. */
  unattributedFailure: string | null = null;
  /** Role key → the latest level its session reported, in dBFS. */
  readonly levels = new Map<string, number>();
  /** The roles that seem to hear nothing while the others are heard, in the order they fell silent. */
  silentRoles: string[] = [];
  /** Role key → since when it hears silence (ms), while it does. */
  private readonly quietSince = new Map<string, number>();
  /** Role key → when it was last heard (ms). */
  private readonly heardAt = new Map<string, number>();

  constructor() {
    makeAutoObservable<RecognitionStatusStore, 'quietSince' | 'heardAt'>(this, { quietSince: false, heardAt: false }, { autoBind: true });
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

  levelOf(roleKey: string): number | undefined {
    return this.levels.get(roleKey);
  }

  /** One level report of the role's session, heard at `now`. */
  setLevel(roleKey: string, level: number, now: number = Date.now()): void {
    this.levels.set(roleKey, level);
    if (level >= SILENCE_BELOW_DBFS) {
      this.heardAt.set(roleKey, now);
      this.quietSince.delete(roleKey);
    } else if (!this.quietSince.has(roleKey)) {
      this.quietSince.set(roleKey, now);
    }
    this.updateSilentRoles(now);
  }

  /** The role's session is gone (stopped, or replaced by a new one): nothing is known of the next. */
  forget(roleKey: string): void {
    this.roles.delete(roleKey);
    this.levels.delete(roleKey);
    this.quietSince.delete(roleKey);
    this.heardAt.delete(roleKey);
    this.silentRoles = this.silentRoles.filter((key) => key !== roleKey);
  }

  /** The conversation ended. */
  reset(): void {
    this.roles.clear();
    this.unattributedFailure = null;
    this.levels.clear();
    this.quietSince.clear();
    this.heardAt.clear();
    this.silentRoles = [];
  }

  private updateSilentRoles(now: number): void {
    const silent = [...this.quietSince]
      .filter(([key, since]) => now - since >= SILENCE_HINT_AFTER_MS && [...this.heardAt].some(([other, at]) => other !== key && at >= since))
      .map(([key]) => key);
    if (silent.join('\n') !== this.silentRoles.join('\n')) this.silentRoles = silent;
  }
}
