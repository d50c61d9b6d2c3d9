import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import App from '../App';
import { createContainer } from '../di/container';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { renderWithContainer } from '../test/render';
import { pageReload } from './main/panels/ProfilePanel';

// The sign-in flow through the screens: login screen → browser → waiting
// screen → the exchanged token → main screen and profile, with a fake native
// side and a fake service behind fetch.

let native: FakeNative;
let record: Record<string, unknown>;
let fetchMock: ReturnType<typeof vi.fn>;
const user = { id: 7, name: 'Анна Петрова', email: 'anna@example.org', balance: 3 };

class ClosedSocket extends EventTarget {
  readyState = 3;
  constructor() {
    super();
    setTimeout(() => this.dispatchEvent(new Event('error')), 0);
  }
  close() {}
  send() {}
}

beforeEach(() => {
  window.history.replaceState(null, '', '/');
  localStorage.clear();
  record = {};
  native = installFakeNative()
    .settingsFile(record)
    .handle('main.App.AnnounceSignInState', () => undefined)
    .handle('main.App.LocalServicePort', () => 12900)
    .handle('runtime.BrowserOpenURL', () => undefined)
    .handle('info.AppInfo.AppVersionInfo', () => ({ Version: '2.4.1' }))
    .handle('secrets.SecretStore.Clear', () => true)
    .echoEmits();
  fetchMock = vi.fn(async (url: string) =>
    String(url).endsWith('/payment/ticket')
      ? new Response(JSON.stringify({ ticket: 'one-use-ticket', expiresIn: 300 }), { status: 200 })
      : new Response(JSON.stringify(user), { status: 200 }),
  );
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('WebSocket', ClosedSocket);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const opened = () => native.calls('runtime', 'BrowserOpenURL').map((c) => c.args[0] as string);
const announced = () => native.calls('main.App', 'AnnounceSignInState').map((c) => c.args[0] as string);
const stateOf = (url: string) => new URL(url).searchParams.get('state');

describe('sign-in screens', () => {
  it('"Войти" announces a state, opens the sign-in page and waits; "Повторить запрос" comes after 10 s with a fresh state', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'], shouldAdvanceTime: true });
    renderWithContainer(<App />, createContainer());
    expect(screen.getByText(/Если у Вас еще нет учетной записи,/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Поддержка' }).getAttribute('data-id')).toBe('helpbtn');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    expect(screen.getByText('Пожалуйста, продолжите авторизацию в браузере.')).toBeTruthy();
    await waitFor(() => expect(opened()).toHaveLength(1));
    expect(opened()[0]).toMatch(
      /^http:\/\/auth\.localhost:8787\/login\/oauth\/authorize\?client_id=kelvoran_app&response_type=code&scope=openid%20email%20profile&state=[A-Za-z0-9_-]{40,}&redirect_uri=kelvoran:\/\/exchangeToken\/callback$/,
    );
    expect(announced()).toEqual([stateOf(opened()[0]!)]);

    act(() => vi.advanceTimersByTime(9900));
    expect(screen.queryByRole('button', { name: 'Повторить запрос' })).toBeNull();
    act(() => vi.advanceTimersByTime(100));
    fireEvent.click(screen.getByRole('button', { name: 'Повторить запрос' }));
    expect(screen.queryByRole('button', { name: 'Повторить запрос' })).toBeNull();
    await waitFor(() => expect(opened()).toHaveLength(2));
    expect(stateOf(opened()[1]!)).not.toBe(stateOf(opened()[0]!));
    expect(announced()).toEqual(opened().map(stateOf));

    fireEvent.click(screen.getByRole('button', { name: 'Вернуться' }));
    expect(screen.getByRole('button', { name: 'Войти' })).toBeTruthy();
  });

  it('"зарегестрируйтесь" opens the registration page, and a repeat opens it again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'], shouldAdvanceTime: true });
    renderWithContainer(<App />, createContainer());
    fireEvent.click(screen.getByRole('button', { name: 'зарегестрируйтесь' }));
    await waitFor(() => expect(opened()).toHaveLength(1));
    expect(opened()[0]).toMatch(
      /^http:\/\/auth\.localhost:8787\/signup\/kelvoran_app\?scope=openid\+email\+profile&response_type=code&response_mode=query&state=[A-Za-z0-9_-]{40,}$/,
    );
    act(() => vi.advanceTimersByTime(10000));
    fireEvent.click(screen.getByRole('button', { name: 'Повторить запрос' }));
    await waitFor(() => expect(opened()).toHaveLength(2));
    expect(opened()[1]).toContain('/signup/kelvoran_app?');
    expect(announced()).toEqual(opened().map(stateOf));
  });

  it('the exchanged token leads from the waiting screen to the main screen and a profile loaded with it; "Logout" clears everything', async () => {
    renderWithContainer(<App />, createContainer());
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await waitFor(() => expect(opened()).toHaveLength(1));
    native.event('TokenExchanged', { access_token: 'fresh-access', refresh_token: 'r', expires_in: 86400 });
    await waitFor(() => expect(screen.getByRole('navigation')).toBeTruthy());
    expect(window.location.pathname).toBe('/');

    const panel = screen.getByTestId('panel-profile');
    await waitFor(() => expect(within(panel).getByText('Анна Петрова')).toBeTruthy());
    expect(within(panel).getByText('ID# 7')).toBeTruthy();
    expect(within(panel).getByText('Почта')).toBeTruthy();
    expect(within(panel).getByText('anna@example.org')).toBeTruthy();
    expect(within(panel).getByText('Баланс')).toBeTruthy();
    expect(within(panel).getByText('3 минуты')).toBeTruthy();
    const [url, init] = fetchMock.mock.calls.find(([u]) => String(u).endsWith('/user/info'))!;
    expect(url).toBe('http://api.localhost:8787/api/v1/user/info');
    expect(init.headers.Authorization).toBe('Bearer fresh-access');
    expect(JSON.parse(localStorage.getItem('kelvoranUserData')!)).toEqual(user);

    fireEvent.click(within(panel).getByRole('button', { name: 'Пополнить' }));
    await waitFor(() => expect(opened()).toHaveLength(2));
    // A ticket made for the payment page, never the access token: what the browser opens lands in its history.
    expect(opened()[1]).toBe('http://api.localhost:8787/payment?callback=kelvoran://payment/callback&ticket=one-use-ticket');
    expect(opened().join(' ')).not.toContain('fresh-access');

    const reload = vi.spyOn(pageReload, 'reload').mockImplementation(() => {});
    fireEvent.click(within(panel).getByRole('button', { name: 'Logout' }));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(record.token).toBeUndefined();
    expect(localStorage.length).toBe(0);
    expect(native.calls('secrets.SecretStore', 'Clear').map((c) => c.args)).toEqual([['customLlmApiKey']]);
  });

  it('a failed user record brings back the login screen with the notice', async () => {
    record.token = { access_token: 'stale', refresh_token: 'r', expires_in: 86400 };
    localStorage.setItem('kelvoranAccessTokenExpiringTime', String(Date.now() + 24 * 3600 * 1000));
    fetchMock.mockImplementation(async () => new Response('{"message":"no"}', { status: 401 }));
    renderWithContainer(<App />, createContainer());
    await waitFor(() => expect(screen.getByRole('button', { name: 'Войти' })).toBeTruthy());
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toContain('Ошибка при загрузке данных. Пожалуйста, авторизируйтесь.'),
    );
  });
});
