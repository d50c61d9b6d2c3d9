import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installSupportChat } from './supportChat';

let uninstall: (() => void) | null = null;
const install = (c: { loader: string; widgetId: string }) => (uninstall = installSupportChat(c, win));

type TestWindow = Window & Record<string, any>;
const win = window as TestWindow;
const config = { loader: 'https://chat.example/widget/', widgetId: 'w1d' };

function fakeApi(withAttributes: boolean) {
  return {
    setUserToken: vi.fn(),
    setContactInfo: vi.fn(),
    open: vi.fn(),
    ...(withAttributes ? { setClientAttributes: vi.fn() } : {}),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  document.head.innerHTML = '';
  document.body.innerHTML = '';
  localStorage.clear();
  for (const name of ['jivo_api', 'jivo_config', 'jivo_onLoadCallback', 'jivo_onOpen', 'jivo_onClose', 'bindCustomJivoBtn', 'setJivoInfo']) delete win[name];
});

afterEach(() => {
  uninstall?.();
  uninstall = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('support chat', () => {
  it('without a widget address or id nothing is loaded and no page function exists', () => {
    expect(install({ loader: '', widgetId: 'w1d' })).toBeNull();
    expect(install({ loader: config.loader, widgetId: '' })).toBeNull();
    expect(document.querySelector('script')).toBeNull();
    expect(win.bindCustomJivoBtn).toBeUndefined();
  });

  it('loads the widget, and "SetJivoInfo" without stored user data changes nothing', () => {
    install(config);
    expect(document.querySelector('script')?.getAttribute('src')).toBe('https://chat.example/widget/w1d');
    win.jivo_api = fakeApi(true);
    window.dispatchEvent(new Event('SetJivoInfo'));
    vi.advanceTimersByTime(2000);
    expect(win.jivo_api.setUserToken).not.toHaveBeenCalled();
  });

  it.each([
    ['with client attributes', true],
    ['without client attributes', false],
  ])('tells the widget who the user is once it appears (%s)', (_name, withAttributes) => {
    install(config);
    localStorage.setItem('kelvoranUserData', JSON.stringify({ id: 42, name: 'Anna Petrova', email: 'anna@example.org', balance: 3 }));
    localStorage.setItem('kelvoranAppVersion', '2.4.1');
    document.body.innerHTML = '<button data-id="helpbtn" class="own-look">?</button>';
    window.dispatchEvent(new Event('SetJivoInfo'));
    vi.advanceTimersByTime(1500);
    const api = fakeApi(withAttributes);
    win.jivo_api = api;
    win.jivo_config = { chat_mode: 'online' };
    vi.advanceTimersByTime(500);
    expect(api.setUserToken).toHaveBeenCalledWith('42');
    if (withAttributes) {
      expect(api.setContactInfo).toHaveBeenCalledWith({ name: 'Anna Petrova', email: 'anna@example.org' });
      expect(api.setClientAttributes).toHaveBeenCalledWith({ Login: 'anna@example.org', Identity: '42', Version: '2.4.1' });
    } else {
      expect(api.setContactInfo).toHaveBeenCalledWith({
        name: 'Anna Petrova',
        email: 'anna@example.org',
        description: 'Login: anna@example.org  |   Identity: 42   |   Version: 2.4.1',
      });
    }
    const button = document.querySelector<HTMLElement>('[data-id="helpbtn"]')!;
    expect(button.id).toBe('jivo_custom_widget');
    expect([...button.classList]).toEqual(['own-look', 'jivo_online']);
    button.click();
    expect(api.open).toHaveBeenCalledTimes(1);
    // Checking stops once the widget was told.
    vi.advanceTimersByTime(5000);
    expect(api.setUserToken).toHaveBeenCalledTimes(1);
  });

  it('binding waits for the support button, and the chat window hides the custom widget while open', () => {
    install(config);
    win.jivo_api = fakeApi(true);
    win.jivo_onLoadCallback();
    expect(document.getElementById('jivo_custom_widget')).not.toBeNull();
    vi.advanceTimersByTime(3000);
    expect(console.log).toHaveBeenCalledWith('waiting jivo custom button');
    const button = document.createElement('button');
    button.dataset.id = 'helpbtn';
    document.body.appendChild(button);
    vi.advanceTimersByTime(1000);
    expect(document.querySelectorAll('#jivo_custom_widget')).toHaveLength(1);
    expect(button.id).toBe('jivo_custom_widget');
    win.jivo_onOpen();
    expect(button.style.display).toBe('none');
    win.jivo_onClose();
    expect(button.style.display).toBe('');
  });
});
