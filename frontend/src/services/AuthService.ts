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
 * start and refreshed then when too little of it is left; the sign-in and
 * registration pages, opened with a state announced to the native layer first.
 */
@injectable()
export class AuthService {
  isAuthenticated = false;
  accessToken: string | null = null;
  /** Settles when the restore at creation has finished. */
  readonly restored: Promise<void>;

  constructor(
    @inject(TYPES.SettingsService) private readonly settings: SettingsService,
    @inject(TYPES.StorageService) private readonly storage: StorageService,
    @inject(TYPES.EventService) private readonly events: EventService,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
  ) {
    makeAutoObservable<AuthService, 'settings' | 'storage' | 'events' | 'notifier'>(this, {
      settings: false,
      storage: false,
      events: false,
      notifier: false,
      restored: false,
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
    const address = this.signInAddress(state);
    console.log('Sign-in URL:', address);
    await App.AnnounceSignInState(state);
    await BrowserOpenURL(address);
  }

  async openRegistration(): Promise<void> {
    const state = newSignInState();
    await App.AnnounceSignInState(state);
    await BrowserOpenURL(this.registrationAddress(state));
  }

  async saveToken(response: TokenResponse): Promise<void> {
    await this.storage.set(TOKEN_KEY, JSON.stringify(response));
    const expiresIn = response?.expires_in;
    if (typeof expiresIn !== 'number' || !(expiresIn > 0)) throw new Error('Invalid expiresIn value');
    await this.storage.set(STORAGE_KEYS.accessTokenExpiringTime, String(Date.now() + expiresIn * 1000));
    this.signIn(response.access_token);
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
      if (reply.status === 200) return (await reply.json()) as TokenResponse;
      this.notifier.setRefreshTokenError();
      return null;
    } catch (err) {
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

  private async restore(): Promise<void> {
    const text = await this.storage.get(TOKEN_KEY);
    if (!text) return;
    let token: TokenResponse;
    try {
      token = JSON.parse(text) as TokenResponse;
    } catch (err) {
      console.error('Error restoring the sign-in:', err);
      return;
    }
    if (await this.alive()) {
      this.signIn(token.access_token);
      return;
    }
    const renewed = await this.refreshToken(token.refresh_token);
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
    const text = await this.storage.get(TOKEN_KEY);
    if (!text) {
      runInAction(() => {
        this.isAuthenticated = false;
      });
      return;
    }
    try {
      const token = JSON.parse(text) as TokenResponse;
      runInAction(() => {
        this.accessToken = token.access_token ?? null;
      });
    } catch (err) {
      console.error('Error reading the stored token:', err);
    }
  }
}
