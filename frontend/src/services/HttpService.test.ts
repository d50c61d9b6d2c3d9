import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from '../stores/AppStore';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import type { AuthService } from './AuthService';
import { FetcherService } from './FetcherService';
import { HttpError, HttpService } from './HttpService';
import type { SettingsService } from './SettingsService';
import { StorageService } from './StorageService';
import { UserService } from './UserService';
import { EventService } from './EventService';
import { NotifierService } from './NotifierService';
import { SecretService } from './SecretService';

let native: FakeNative;
let fetchMock: ReturnType<typeof vi.fn>;
let versionCalls: number;
const settings = { apiServer: 'https://api.example.org', paymentCallback: 'kelvoran://payment/callback' } as SettingsService;
const revoked = vi.fn(async () => {});
const auth = { accessToken: 'tok', isAuthenticated: false, revokeSignIn: revoked } as unknown as AuthService;

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

beforeEach(() => {
  versionCalls = 0;
  native = installFakeNative()
    .handle('info.AppInfo.AppVersionInfo', () => {
      versionCalls += 1;
      return { Version: '1.2.3' };
    })
    .handle('settings.SettingsService.SetSetting', () => undefined)
    .handle('settings.SettingsService.LoadAllSettings', () => ({ baseDomain: 'example.org', scheme: 'https', token: { access_token: 'tok' } }))
    .handle('runtime.BrowserOpenURL', () => undefined);
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('HttpService', () => {
  it('sends the bearer token, one shared version lookup and JSON bodies, with or without a leading slash', async () => {
    const store = new AppStore();
    const http = new HttpService(settings, auth, store);
    fetchMock.mockImplementation(async () => json(200, { ok: true }));
    await Promise.all([http.get('user/info'), http.post('/session/', { type: 'remote' }), http.patch('session/x/active')]);
    expect(versionCalls).toBe(1);
    expect(store.appVersion).toBe('1.2.3');
    const [getUrl, get] = fetchMock.mock.calls[0];
    expect(getUrl).toBe('https://api.example.org/api/v1/user/info');
    expect(get.headers).toEqual({ Authorization: 'Bearer tok', 'X-App-Version': '1.2.3' });
    const [postUrl, post] = fetchMock.mock.calls.find(([u]) => String(u).endsWith('/session/'))!;
    expect(postUrl).toBe('https://api.example.org/api/v1/session/');
    expect(post.headers['Content-Type']).toBe('application/json');
    expect(post.body).toBe('{"type":"remote"}');
  });

  it.each([
    [401, 'Unauthorized: Please log in again.'],
    [403, 'Forbidden: You do not have permission to access this resource.'],
    [404, 'Not Found: The requested resource does not exist.'],
    [502, 'Server Error: Something went wrong on the server.'],
    [418, 'Unexpected status code: 418'],
  ])('a GET answered %i fails with its text', async (status, text) => {
    fetchMock.mockResolvedValue(json(status, { message: 'x' }));
    const http = new HttpService(settings, auth, new AppStore());
    await expect(http.get('user/info')).rejects.toMatchObject({ message: text, status });
  });

  it('a POST answered 402 fails with the status and the reply body', async () => {
    fetchMock.mockResolvedValue(json(402, { message: 'Недостаточно средств' }));
    const http = new HttpService(settings, auth, new AppStore());
    const err = (await http.post('session/', { type: 'remote' }).catch((e) => e)) as HttpError;
    expect(err).toBeInstanceOf(HttpError);
    expect(err.status).toBe(402);
    expect(err.body).toEqual({ message: 'Недостаточно средств' });
  });

  it('a request without a reply fails with a message that says so', async () => {
    fetchMock.mockRejectedValue(new TypeError('network down'));
    const http = new HttpService(settings, auth, new AppStore());
    await expect(http.get('user/info')).rejects.toThrow(/No reply: GET user\/info/);
  });
});

describe('UserService', () => {
  function make(store: AppStore) {
    const http = new HttpService(settings, auth, store);
    return new UserService(new FetcherService(http), auth, new StorageService(), settings, new NotifierService(store), store, new EventService(), http, new SecretService());
  }

  it('loads the record, stores it and tells the support widget; a failure brings back the login screen', async () => {
    const store = new AppStore();
    const user = make(store);
    const seen = vi.fn();
    window.addEventListener('SetJivoInfo', seen);
    fetchMock.mockResolvedValue(json(200, { id: 7, name: 'Анна', email: 'a@e.org', balance: 5 }));
    expect(await user.loadUserData()).toEqual({ id: 7, name: 'Анна', email: 'a@e.org', balance: 5 });
    expect(JSON.parse(localStorage.getItem('kelvoranUserData')!).name).toBe('Анна');
    expect(seen).toHaveBeenCalledTimes(1);
    expect(auth.isAuthenticated).toBe(true);

    fetchMock.mockResolvedValue(json(401, {}));
    expect(await user.loadUserData()).toBeUndefined();
    expect(auth.isAuthenticated).toBe(false);
    expect(store.informer).toEqual({ show: true, severity: 'error', msg: 'Ошибка при загрузке данных. Пожалуйста, авторизируйтесь. ' });
    window.removeEventListener('SetJivoInfo', seen);
  });

  it.each<[string, [number, unknown], boolean, string | undefined]>([
    ['loaded: shown, the loading flag lowered', [200, { id: 7, name: 'Анна', email: 'a@e.org', balance: 5 }], false, 'Анна'],
    ['failed: the loading flag stays up, nothing shown', [500, {}], true, undefined],
  ])('the profile of the main screen: %s', async (_name, [status, body], loading, name) => {
    const store = new AppStore();
    const user = make(store);
    fetchMock.mockResolvedValue(json(status, body));
    const done = user.loadProfile();
    expect(store.isLoadingUserProfile).toBe(true);
    await done;
    expect([store.isLoadingUserProfile, store.userData?.name]).toEqual([loading, name]);
  });

  it.each([
    ['0 → 30: success and the new balance', 0, 30, 'Баланс успешно пополнен', 30],
    ['no change: error', 30, 30, 'Произошла ошибка при пополнении баланса', 30],
  ])('a payment result: %s', async (_name, before, after, msg, shown) => {
    const store = new AppStore();
    store.setUserData({ id: 1, name: 'A', email: 'a@e.org', balance: before });
    const user = make(store);
    fetchMock.mockResolvedValue(json(200, { id: 1, name: 'A', email: 'a@e.org', balance: after }));
    await user.handlePaymentEvent();
    expect(store.informer.msg).toBe(msg);
    expect(store.userData?.balance).toBe(shown);
  });

  it.each<[string, [number, unknown], string[], string | undefined]>([
    ['a ticket: the page opens with it, never with the access token', [200, { ticket: 'Tk_9-x', expiresIn: 300 }], ['https://api.example.org/payment?callback=kelvoran://payment/callback&ticket=Tk_9-x'], undefined],
    ['the service refuses: nothing opens, the user is told', [401, { message: 'Unauthorized' }], [], 'Не удалось открыть страницу оплаты. Попробуйте ещё раз.'],
    ['an answer without a ticket: nothing opens, the user is told', [200, { expiresIn: 300 }], [], 'Не удалось открыть страницу оплаты. Попробуйте ещё раз.'],
  ])('"Пополнить": %s', async (_name, [status, body], opened, notice) => {
    const store = new AppStore();
    const user = make(store);
    fetchMock.mockResolvedValue(json(status, body));
    await user.goToBalancePayment();
    const [url, init] = fetchMock.mock.calls[0];
    expect([init.method, url, init.headers.Authorization]).toEqual(['POST', 'https://api.example.org/api/v1/payment/ticket', 'Bearer tok']);
    const urls = native.calls('runtime', 'BrowserOpenURL').map((c) => String(c.args[0]));
    expect(urls).toEqual(opened);
    for (const address of urls) expect(address).not.toMatch(/access_token|tok(&|$)/);
    expect(store.informer.show ? store.informer.msg : undefined).toBe(notice);
  });

  it.each<[string, () => unknown]>([
    ['the secret store clears it', () => true],
    ['the secret store fails', () => {
      throw new Error('no secret service');
    }],
  ])('sign-out removes the own endpoint\'s key from the secret store, then the token and the storage (%s)', async (_name, clear) => {
    native.handle('secrets.SecretStore.Clear', clear);
    localStorage.setItem('customLlmBaseUrl', 'http://127.0.0.1:9');
    revoked.mockClear();
    await make(new AppStore()).logoutUser();
    expect(revoked).toHaveBeenCalledTimes(1);
    expect(native.calls('secrets.SecretStore', 'Clear').map((c) => c.args)).toEqual([['customLlmApiKey']]);
    expect(native.calls('settings.SettingsService', 'SetSetting').map((c) => c.args)).toEqual([['token', '']]);
    expect(localStorage.length).toBe(0);
  });
});
