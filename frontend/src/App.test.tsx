import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import App from './App';
import { createContainer } from './di/container';
import { TYPES } from './di/types';
import { HomeRoute } from './screens/HomeRoute';
import type { AppStore } from './stores/AppStore';
import { installFakeNative, type FakeNative } from './test/fakeNative';
import { renderWithContainer } from './test/render';

let native: FakeNative;

beforeEach(() => {
  native = installFakeNative();
});

afterEach(() => {
  window.history.replaceState(null, '', '/');
  vi.restoreAllMocks();
});

function renderAt(path: string) {
  window.history.replaceState(null, '', path);
  const container = createContainer();
  const rendered = renderWithContainer(
    <StrictMode>
      <App />
    </StrictMode>,
    container,
  );
  return { ...rendered, store: container.get<AppStore>(TYPES.AppStore) };
}

describe('routes', () => {
  it('"/" shows the login screen while nobody is signed in', () => {
    renderAt('/');
    expect(screen.getByRole('button', { name: 'Войти' })).toBeTruthy();
    expect(screen.queryByRole('navigation')).toBeNull();
  });

  it('"/auth_success" is a static page with its heading and text', () => {
    renderAt('/auth_success');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Авторизация');
    expect(screen.getByText('Обработка результата авторизации...')).toBeTruthy();
  });

  it('"/suspense" shows the waiting screen', () => {
    renderAt('/suspense');
    expect(screen.getByText('Пожалуйста, продолжите авторизацию в браузере.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Вернуться' })).toBeTruthy();
  });

  it('an unknown path shows nothing but the informer banner', () => {
    const { store } = renderAt('/no/such/page');
    expect(screen.queryByRole('heading')).toBeNull();
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Войти' })).toBeNull();
    act(() => store.setInformer({ show: true, severity: 'success', msg: 'Баланс успешно пополнен' }));
    expect(screen.getByRole('alert').textContent).toContain('Баланс успешно пополнен');
  });

  it('"/" shows the main screen frame for a signed-in user', () => {
    renderWithContainer(<HomeRoute isAuthenticated />);
    expect(screen.getByRole('navigation')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Войти' })).toBeNull();
  });
});

describe('informer banner', () => {
  it('shows the notice with its title and hides it with the close control, keeping the other fields', () => {
    const { store } = renderAt('/auth_success');
    expect(screen.queryByRole('alert')).toBeNull();
    act(() =>
      store.setInformer({ show: true, severity: 'error', title: 'Ошибка', msg: 'Ошибка при сохранении сценария' }),
    );
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Ошибка');
    expect(alert.textContent).toContain('Ошибка при сохранении сценария');
    fireEvent.click(screen.getByRole('button', { name: /close/i }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(store.informer).toEqual({ show: false, severity: 'error', title: 'Ошибка', msg: 'Ошибка при сохранении сценария' });
  });
});

describe('application version', () => {
  it('stores the reported version in local storage and in AppStore, asking once', async () => {
    native.handle('info.AppInfo.AppVersionInfo', () => ({ Version: '2.4.1', Commit: 'abc', BuildDate: '2026-12-01' }));
    const { store } = renderAt('/');
    await waitFor(() => expect(store.appVersion).toBe('2.4.1'));
    expect(localStorage.getItem('kelvoranAppVersion')).toBe('2.4.1');
    expect(native.calls('info.AppInfo', 'AppVersionInfo')).toHaveLength(1);
  });

  it('a failed request leaves the version empty and stores nothing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    native.handle('info.AppInfo.AppVersionInfo', () => {
      throw new Error('no version');
    });
    const { store } = renderAt('/');
    await waitFor(() => expect(error).toHaveBeenCalled());
    expect(store.appVersion).toBe('');
    expect(localStorage.getItem('kelvoranAppVersion')).toBeNull();
  });
});
