import { inject, injectable } from 'inversify';
import { makeAutoObservable, reaction, runInAction } from 'mobx';
import { App, BrowserOpenURL } from '../native';
import { TYPES } from '../di/types';
import type { EventService } from './EventService';
import type { NotifierService } from './NotifierService';
import type { SettingsService } from './SettingsService';
import { STORAGE_KEYS, TOKEN_KEY } from './storageKeys';
import type { StorageService } from './StorageService';

/** The token record of the sign-in, as the service answers it. */
export interface TokenResponse {
  access_token: string;
  refresh_token: string;
  scope?: string;
  id_token?: string;
  token_type?: string;
  expires_in: number;
}

/** A token is refreshed at start when less than this is left of its lifetime. */
export const REFRESH_MARGIN_MS = 8 * 60 * 60 * 1000;
/** While the page runs, a token is refreshed this long before it expires (half its lifetime when that is shorter). */
export const RUNNING_REFRESH_LEAD_MS = 5 * 60 * 1000;
/** A refresh that got no reply is tried again after this long, while the token lasts. */
export const REFRESH_RETRY_MS = 30 * 1000;

/** What the native layer answers to an announced sign-in state: the PKCE challenge of that sign-in. */
interface SignInChallenge {
  codeChallenge?: unknown;
  codeChallengeMethod?: unknown;
}

/** The PKCE part of a sign-in or registration address ("" when the native layer gave none). */
function challengeQuery(answer: unknown): string {
  const c = (answer ?? {}) as SignInChallenge;
  if (typeof c.codeChallenge !== 'string' || !c.codeChallenge) return '';
  const method = typeof c.codeChallengeMethod === 'string' ? c.codeChallengeMethod : 'S256';
  return `&code_challenge=${encodeURIComponent(c.codeChallenge)}&code_challenge_method=${encodeURIComponent(method)}`;
}

/** A fresh, unguessable value for one opening of the sign-in page (URL-safe). */
export function newSignInState(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * The page's sign-in state: the token the native layer exchanged, restored at
 * start and refreshed then when too little of it is left, and refreshed again
 * shortly before it expires while the page runs (one refresh at a time: the
 * service revokes a sign-in whose refresh token is used twice); the sign-in
 * and registration pages, opened with a state announced to the native layer
 * first, which answers the sign-in's PKCE challenge; sign-out revokes the
 * sign-in at the service.
 */
@injectable()
export class AuthService {
  isAuthenticated = false;
  accessToken: string | null = null;
  /** Settles when the restore at creation has finished. */
  readonly restored: Promise<void>;
  private refreshTimer: ReturnType<typeof setTimeout> | undefined;
  private refreshing: Promise<TokenResponse | null> | null = null;
  /** The last refresh was answered with a refusal (not merely unanswered). */
  private lastRefreshRefused = false;

  constructor(
    @inject(TYPES.SettingsService) private readonly settings: SettingsService,
    @inject(TYPES.StorageService) private readonly storage: StorageService,
    @inject(TYPES.EventService) private readonly events: EventService,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
  ) {
    makeAutoObservable<
      AuthService,
      'settings' | 'storage' | 'events' | 'notifier' | 'refreshTimer' | 'refreshing' | 'lastRefreshRefused'
    >(this, {
      settings: false,
      storage: false,
      events: false,
      notifier: false,
      restored: false,
      refreshTimer: false,
      refreshing: false,
      lastRefreshRefused: false,
    });
    this.saveToken = this.saveToken.bind(this);
    this.events.on('TokenExchanged', (response: unknown) => {
      void this.saveToken(response as TokenResponse).catch((err) => console.error(err));
    });
    this.restored = this.restore();
    reaction(
      () => this.settings.loaded,
      () => void this.recheck(),
    );
  }

  /** The sign-in page's address for a new state. */
  signInAddress(state: string): string {
    return (
      `${this.settings.authServer}/login/oauth/authorize?client_id=${this.settings.clientID}` +
      `&response_type=code&scope=openid%20email%20profile&state=${state}&redirect_uri=${this.settings.codeCallback}`
    );
  }

  /** The registration page's address for a new state. */
  registrationAddress(state: string): string {
    return (
      `${this.settings.authServer}/signup/${this.settings.clientID}` +
      `?scope=openid+email+profile&response_type=code&response_mode=query&state=${state}`
    );
  }

  /** Opens the sign-in page in the system browser with a state announced first. */
  async openSignIn(): Promise<void> {
    const state = newSignInState();
    const challenge = challengeQuery(await App.AnnounceSignInState(state));
    const address = this.signInAddress(state) + challenge;
    console.log('Sign-in URL:', address);
    await BrowserOpenURL(address);
  }

  async openRegistration(): Promise<void> {
    const state = newSignInState();
    const challenge = challengeQuery(await App.AnnounceSignInState(state));
    await BrowserOpenURL(this.registrationAddress(state) + challenge);
  }

  async saveToken(response: TokenResponse): Promise<void> {
    await this.storage.set(TOKEN_KEY, JSON.stringify(response));
    const expiresIn = response?.expires_in;
    if (typeof expiresIn !== 'number' || !(expiresIn > 0)) throw new Error('Invalid expiresIn value');
    const expiresAt = Date.now() + expiresIn * 1000;
    await this.storage.set(STORAGE_KEYS.accessTokenExpiringTime, String(expiresAt));
    this.scheduleRefresh(expiresAt, expiresIn * 1000);
    this.signIn(response.access_token);
  }

  /**
   * Sign-out at the service: the stored sign-in's tokens are revoked (the
   * refresh token ends its whole sign-in). Best effort: a service that cannot
   * be reached leaves the tokens to expire.
   */
  async revokeSignIn(): Promise<void> {
    this.cancelRefresh();
    const token: Partial<TokenResponse> = (await this.storedToken()) ?? {};
    const value = token.refresh_token || token.access_token;
    if (!value) return;
    const body = new URLSearchParams();
    body.append('token', value);
    body.append('token_type_hint', token.refresh_token ? 'refresh_token' : 'access_token');
    try {
      await fetch(`${this.settings.authServer}/api/login/oauth/revoke`, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/x-www-form-urlencoded',
          Authorization: `Basic ${btoa(`${this.settings.clientID}:${this.settings.clientSecret}`)}`,
        },
        body: body.toString(),
      });
    } catch (err) {
      console.error('Error revoking the sign-in:', err);
    }
  }

  /** Refreshes `refreshToken` unless a refresh is under way already, whose answer is shared. */
  private refreshOnce(refreshToken: string | undefined): Promise<TokenResponse | null> {
    if (!this.refreshing) {
      this.refreshing = this.refreshToken(refreshToken).finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private cancelRefresh(): void {
    if (this.refreshTimer !== undefined) clearTimeout(this.refreshTimer);
    this.refreshTimer = undefined;
  }

  /** The refresh while the page runs: shortly before `expiresAt`. */
  private scheduleRefresh(expiresAt: number, lifetime: number): void {
    this.cancelRefresh();
    const lead = Math.min(RUNNING_REFRESH_LEAD_MS, lifetime / 2);
    const delay = Math.max(0, expiresAt - lead - Date.now());
    this.refreshTimer = setTimeout(() => void this.refreshWhileRunning(expiresAt, lifetime), delay);
  }

  private async refreshWhileRunning(expiresAt: number, lifetime: number): Promise<void> {
    this.refreshTimer = undefined;
    const token = await this.storedToken();
    if (!token) return;  // signed out meanwhile
    const body = await this.refreshOnce(token.refresh_token);
    if (body) {
      try {
        await this.saveToken(body);
      } catch (err) {
        console.error(err);
      }
      return;
    }
    if (this.lastRefreshRefused) {
      // The service refused the sign-in (revoked, expired): the login screen.
      runInAction(() => {
        this.isAuthenticated = false;
      });
      return;
    }
    // No reply: tried again while the token lasts.
    if (Date.now() + REFRESH_RETRY_MS < expiresAt) {
      this.refreshTimer = setTimeout(() => void this.refreshWhileRunning(expiresAt, lifetime), REFRESH_RETRY_MS);
    }
  }

  /** The refresh request; the new token response, or null. */
  async refreshToken(refreshToken: string | undefined): Promise<TokenResponse | null> {
    console.log('attempt to refresh token');
    if (!refreshToken) {
      console.log('Refresh Token code is missing.');
      return null;
    }
    const body = new URLSearchParams();
    body.append('grant_type', 'refresh_token');
    body.append('refresh_token', refreshToken);
    body.append('scope', 'openid email profile');
    body.append('client_id', this.settings.clientID);
    body.append('client_secret', this.settings.clientSecret);
    try {
      const reply = await fetch(this.settings.refreshEndpoint, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/x-www-form-urlencoded',
          Authorization: `Basic ${btoa(`${this.settings.clientID}:${this.settings.clientSecret}`)}`,
        },
        body: body.toString(),
      });
      if (reply.status === 200) {
        this.lastRefreshRefused = false;
        return (await reply.json()) as TokenResponse;
      }
      this.lastRefreshRefused = true;
      this.notifier.setRefreshTokenError();
      return null;
    } catch (err) {
      this.lastRefreshRefused = false;
      console.error('Error refreshing token:', err);
      return null;
    }
  }

  private signIn(accessToken: string): void {
    runInAction(() => {
      this.accessToken = accessToken;
      this.isAuthenticated = true;
    });
    this.events.emit('OnLoginSuccess');
  }

  private async alive(): Promise<boolean> {
    const stored = await this.storage.get(STORAGE_KEYS.accessTokenExpiringTime);
    if (!stored) return false;
    const expiresAt = Number(stored);
    return Number.isFinite(expiresAt) && Date.now() < expiresAt - REFRESH_MARGIN_MS;
  }

  /** The stored token response: undefined when none is stored, null when it cannot be read. */
  private async storedToken(): Promise<TokenResponse | null | undefined> {
    const text = await this.storage.get(TOKEN_KEY);
    if (!text) return undefined;
    try {
      return JSON.parse(text) as TokenResponse;
    } catch (err) {
      console.error('Error reading the stored token:', err);
      return null;
    }
  }

  private async restore(): Promise<void> {
    const token = await this.storedToken();
    if (!token) return;
    if (await this.alive()) {
      const expiresAt = Number(await this.storage.get(STORAGE_KEYS.accessTokenExpiringTime));
      this.scheduleRefresh(expiresAt, Math.max(0, expiresAt - Date.now()));
      this.signIn(token.access_token);
      return;
    }
    const renewed = await this.refreshOnce(token.refresh_token);
    if (renewed) {
      try {
        await this.saveToken(renewed);
        return;
      } catch (err) {
        console.error(err);
      }
    }
    runInAction(() => {
      this.isAuthenticated = false;
    });
  }

  private async recheck(): Promise<void> {
    const token = await this.storedToken();
    if (token === null) return;  // unreadable: left as it is
    runInAction(() => {
      if (token) this.accessToken = token.access_token ?? null;
      else this.isAuthenticated = false;
    });
  }
}
