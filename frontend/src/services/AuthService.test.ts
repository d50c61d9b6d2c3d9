import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from '../stores/AppStore';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { AuthService, REFRESH_MARGIN_MS, type TokenResponse } from './AuthService';
import { EventService } from './EventService';
import { NotifierService } from './NotifierService';
import { SettingsService } from './SettingsService';
import { StorageService } from './StorageService';

const HOUR = 60 * 60 * 1000;
const stored: TokenResponse = { access_token: 'old-access', refresh_token: 'old-refresh', expires_in: 3600 };
const renewed: TokenResponse = { access_token: 'new-access', refresh_token: 'new-refresh', token_type: 'Bearer', expires_in: 7200 };

let native: FakeNative;
let record: Record<string, unknown>;
let appStore: AppStore;
let fetchMock: ReturnType<typeof vi.fn>;

async function start(): Promise<{ auth: AuthService; settings: SettingsService }> {
  const storage = new StorageService();
  const settings = new SettingsService(storage);
  await settings.ready;
  const auth = new AuthService(settings, storage, new EventService(), new NotifierService(appStore));
  await auth.restored;
  return { auth, settings };
}

beforeEach(() => {
  record = { baseDomain: 'example.org', scheme: 'https' };
  localStorage.setItem('lastKnownDomain', 'example.org');
  native = installFakeNative()
    .settingsFile(record)
    .handle('main.App.AnnounceSignInState', (state: string) => ({ codeChallenge: `challenge-of-${state}`, codeChallengeMethod: 'S256' }))
    .handle('runtime.BrowserOpenURL', () => undefined);
  appStore = new AppStore();
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const emitted = (name: string) => native.sent.filter((m) => m.type === 'emit' && m.name === name).length;

describe('AuthService at start', () => {
  it.each([
    ['9 hours left: signed in without a request', 9 * HOUR, 0, 'old-access'],
    ['7 hours left: refreshed first', 7 * HOUR, 1, 'new-access'],
    ['no expiry stored: refreshed', null, 1, 'new-access'],
  ])('%s', async (_name, left, requests, access) => {
    record.token = stored;
    if (left !== null) localStorage.setItem('kelvoranAccessTokenExpiringTime', String(Date.now() + left));
    fetchMock.mockResolvedValue(new Response(JSON.stringify(renewed), { status: 200 }));
    const { auth } = await start();
    expect(fetchMock).toHaveBeenCalledTimes(requests);
    expect(auth.isAuthenticated).toBe(true);
    expect(auth.accessToken).toBe(access);
    expect(emitted('OnLoginSuccess')).toBe(1);
    if (requests > 0) {
      expect(record.token).toEqual(renewed);
      const stamp = Number(localStorage.getItem('kelvoranAccessTokenExpiringTime'));
      expect(stamp - Date.now()).toBeGreaterThan(7200 * 1000 - 5000);
      expect(stamp - Date.now()).toBeLessThan(REFRESH_MARGIN_MS);
    }
  });

  it('sends the refresh form in its order with basic client authentication', async () => {
    record.token = stored;
    fetchMock.mockResolvedValue(new Response(JSON.stringify(renewed), { status: 200 }));
    const { settings } = await start();
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('https://auth.example.org/api/login/oauth/refresh_token');
    expect(init.method).toBe('POST');
    expect(init.headers['Content-Type']).toBe('application/x-www-form-urlencoded');
    expect(init.headers.Authorization).toBe(`Basic ${btoa(`kelvoran_app:${settings.clientSecret}`)}`);
    expect(init.body).toBe(
      `grant_type=refresh_token&refresh_token=old-refresh&scope=openid+email+profile&client_id=kelvoran_app&client_secret=${settings.clientSecret}`,
    );
  });

  it('a refused refresh shows one notice and the login screen; a refresh with no reply shows no notice', async () => {
    record.token = stored;
    fetchMock.mockResolvedValue(new Response('{"error":"invalid_grant"}', { status: 400 }));
    const refused = await start();
    expect(refused.auth.isAuthenticated).toBe(false);
    expect(appStore.informer).toEqual({ show: true, severity: 'error', msg: 'Сессия истекла. Пожалуйста, авторизуйтесь снова.' });

    appStore = new AppStore();
    fetchMock.mockRejectedValue(new TypeError('network'));
    const offline = await start();
    expect(offline.auth.isAuthenticated).toBe(false);
    expect(appStore.informer.show).toBe(false);
    expect(record.token).toEqual(stored);  // kept for the next start
  });
});

describe('AuthService sign-in', () => {
  it('saves an exchanged token and signs in; a token without a positive lifetime is stored but not used', async () => {
    const { auth } = await start();
    expect(auth.isAuthenticated).toBe(false);
    await auth.saveToken(renewed);
    expect(auth.isAuthenticated).toBe(true);
    expect(auth.accessToken).toBe('new-access');

    const broken = { ...renewed, access_token: 'never', expires_in: 0 };
    await expect(auth.saveToken(broken)).rejects.toThrow('Invalid expiresIn value');
    expect(record.token).toEqual(broken);
    expect(auth.accessToken).toBe('new-access');
  });

  it('announces a fresh state before each opening of the sign-in or registration page', async () => {
    const { auth } = await start();
    await auth.openSignIn();
    await auth.openSignIn();
    await auth.openRegistration();
    const order = native.sent.filter((m) => m.type === 'call' && (m.method === 'AnnounceSignInState' || m.method === 'BrowserOpenURL'));
    expect(order.map((m) => (m.type === 'call' ? m.method : ''))).toEqual([
      'AnnounceSignInState', 'BrowserOpenURL', 'AnnounceSignInState', 'BrowserOpenURL', 'AnnounceSignInState', 'BrowserOpenURL',
    ]);
    const states = order.filter((m) => m.type === 'call' && m.method === 'AnnounceSignInState').map((m) => (m.type === 'call' ? m.args[0] : ''));
    expect(new Set(states).size).toBe(3);
    for (const s of states) expect(s).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const urls = order.filter((m) => m.type === 'call' && m.method === 'BrowserOpenURL').map((m) => (m.type === 'call' ? m.args[0] : ''));
    // Each address carries the PKCE challenge the native layer answered for its state.
    expect(urls[0]).toBe(
      `https://auth.example.org/login/oauth/authorize?client_id=kelvoran_app&response_type=code&scope=openid%20email%20profile&state=${states[0]}&redirect_uri=kelvoran://exchangeToken/callback` +
        `&code_challenge=challenge-of-${states[0]}&code_challenge_method=S256`,
    );
    expect(urls[2]).toBe(
      `https://auth.example.org/signup/kelvoran_app?scope=openid+email+profile&response_type=code&response_mode=query&state=${states[2]}` +
        `&code_challenge=challenge-of-${states[2]}&code_challenge_method=S256`,
    );
  });
});

describe('AuthService while the page runs', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const ok = (token: TokenResponse) => new Response(JSON.stringify(token), { status: 200 });
  const refreshes = () => fetchMock.mock.calls.filter(([url]) => String(url).endsWith('/refresh_token'));
  const sentRefreshToken = (n: number) => new URLSearchParams(refreshes()[n][1].body as string).get('refresh_token');

  it('refreshes an hour-long token five minutes before it ends, and each new one again, one refresh at a time', async () => {
    const { auth } = await start();
    const first: TokenResponse = { access_token: 'a1', refresh_token: 'r1', expires_in: 3600 };
    const second: TokenResponse = { access_token: 'a2', refresh_token: 'r2', expires_in: 3600 };
    const third: TokenResponse = { access_token: 'a3', refresh_token: 'r3', expires_in: 3600 };
    fetchMock.mockResolvedValueOnce(ok(second)).mockResolvedValueOnce(ok(third));
    await auth.saveToken(first);
    await vi.advanceTimersByTimeAsync(54 * 60 * 1000);
    expect(refreshes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(60 * 1000);
    expect(refreshes()).toHaveLength(1);
    expect(sentRefreshToken(0)).toBe('r1');
    expect(auth.accessToken).toBe('a2');
    expect(record.token).toEqual(second);
    await vi.advanceTimersByTimeAsync(55 * 60 * 1000);
    expect(refreshes()).toHaveLength(2);
    expect(sentRefreshToken(1)).toBe('r2');
    expect(auth.accessToken).toBe('a3');
  });

  it('a refused refresh shows the login screen; one without a reply is tried again while the token lasts', async () => {
    const { auth } = await start();
    fetchMock.mockRejectedValueOnce(new TypeError('offline')).mockResolvedValueOnce(new Response('{}', { status: 400 }));
    await auth.saveToken({ access_token: 'a1', refresh_token: 'r1', expires_in: 3600 });
    await vi.advanceTimersByTimeAsync(55 * 60 * 1000);
    expect(refreshes()).toHaveLength(1);
    expect(auth.isAuthenticated).toBe(true);
    await vi.advanceTimersByTimeAsync(30 * 1000);
    expect(refreshes()).toHaveLength(2);
    expect(auth.isAuthenticated).toBe(false);
    expect(appStore.informer.msg).toBe('Сессия истекла. Пожалуйста, авторизуйтесь снова.');
  });

  it('sign-out revokes the sign-in with its refresh token and stops the refreshes', async () => {
    const { auth } = await start();
    fetchMock.mockResolvedValue(new Response('{}', { status: 200 }));
    await auth.saveToken({ access_token: 'a1', refresh_token: 'fam.r1', expires_in: 3600 });
    await auth.revokeSignIn();
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('https://auth.example.org/api/login/oauth/revoke');
    expect(new URLSearchParams(init.body as string).get('token')).toBe('fam.r1');
    expect(init.headers.Authorization).toMatch(/^Basic /);
    await vi.advanceTimersByTimeAsync(2 * 60 * 60 * 1000);
    expect(refreshes()).toHaveLength(0);
  });
});
