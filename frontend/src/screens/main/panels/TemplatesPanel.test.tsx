import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { createContainer } from '../../../di/container';
import { TYPES } from '../../../di/types';
import type { TemplateService } from '../../../services/TemplateService';
import type { AppStore } from '../../../stores/AppStore';
import type { DialogStore } from '../../../stores/DialogStore';
import { installFakeNative } from '../../../test/fakeNative';
import { renderWithContainer } from '../../../test/render';
import { TemplatesPanel } from './TemplatesPanel';

// The catalogue against a fake API: which lists it asks for, and when.

const template = (id: number, title: string) => ({ id, code: `c${id}`, title, description: '', system: 's', template: '{message}', roles: {} });
/** The user's own templates as the service keeps them: made in the editor, so all with the code "". */
const ownTemplates = () => [{ ...template(50, 'Мой шаблон'), code: '' }, { ...template(51, 'Второй мой'), code: '' }];
let requests: string[];

beforeEach(() => {
  installFakeNative().handle('info.AppInfo.AppVersionInfo', () => ({ Version: '1' }));
  requests = [];
  vi.stubGlobal('fetch', vi.fn(async (url: string) => {
    const path = new URL(url).pathname + new URL(url).search;
    requests.push(path);
    // As the service answers: the user's own list both ways.
    if (path.startsWith('/api/v1/user/7/script') || path === '/api/v1/script?own=true') return new Response(JSON.stringify({ templates: ownTemplates() }));
    if (path.includes('q=')) return new Response(JSON.stringify({ templates: [template(60, 'Найденный')] }));
    return new Response(JSON.stringify({ templates: [template(1, 'Собеседование'), template(2, 'Звонок')] }));
  }));
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function setup() {
  const container = createContainer();
  container.get<AppStore>(TYPES.AppStore).setUserData({ id: 7, name: 'A B', email: 'a@b', balance: 1 });
  await container.get<TemplateService>(TYPES.TemplateService).loaded;
  renderWithContainer(<TemplatesPanel />, container);
  await screen.findByText('Мой шаблон');
  return container.get<DialogStore>(TYPES.DialogStore);
}

describe('templates panel', () => {
  it('lists the start-up templates and the own ones; a search goes out once, 300 ms after the last key, encoded', async () => {
    await setup();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(expect.arrayContaining(['Собеседование', 'Звонок', 'Мой шаблон']));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fireEvent.click(screen.getByRole('button', { name: 'Поиск' }));
    const field = screen.getByPlaceholderText('Поиск шаблонов...');
    const before = requests.length;
    for (const text of ['a', 'a &', 'a & b']) {
      fireEvent.change(field, { target: { value: text } });
      act(() => vi.advanceTimersByTime(200));
    }
    expect(requests.length).toBe(before);
    act(() => vi.advanceTimersByTime(100));
    vi.useRealTimers();
    await screen.findByText('Найденный');
    expect(requests.slice(before)).toEqual(['/api/v1/script?own=false&q=a%20%26%20b']);
    expect(screen.queryByText('Собеседование')).toBeNull();
  });

  it('during a conversation every entry is locked, with the note', async () => {
    const dialog = await setup();
    act(() => dialog.setChatStatus(true));
    await waitFor(() => expect(screen.getByText('При активном диалоге смена шаблона невозможна.')).toBeTruthy());
    for (const entry of screen.getAllByRole('button').filter((b) => b.textContent === 'Звонок')) {
      expect(entry.getAttribute('aria-disabled')).toBe('true');
    }
  });

  it('"Мои" without a search lists each own template once, and choosing one highlights that row alone', async () => {
    const dialog = await setup();
    fireEvent.click(screen.getByLabelText('Мои'));
    await waitFor(() => expect(requests).toContain('/api/v1/script?own=true'));
    await waitFor(() => expect(screen.queryByText('Собеседование')).toBeNull());
    const rows = () => screen.getAllByRole('button').filter((b) => b.classList.contains('MuiListItemButton-root'));
    expect(rows().map((b) => b.textContent)).toEqual(['Мой шаблон', 'Второй мой']);

    fireEvent.click(screen.getByRole('button', { name: /Второй мой/ }));
    expect(dialog.getCurrentTemplate()?.id).toBe(51);
    expect(rows().filter((b) => b.classList.contains('Mui-selected')).map((b) => b.textContent)).toEqual(['Второй мой']);
  });
});
