import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from '../stores/AppStore';
import { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import { DialogStore } from '../stores/DialogStore';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { ExportService } from './ExportService';
import { NotifierService } from './NotifierService';

// "Экспорт" in the program's window (a save dialog through the native layer)
// and in a browser (a download).

const AT = new Date(2026, 0, 2, 3, 4);
let native: FakeNative;
let appStore: AppStore;
let exporter: ExportService;

beforeEach(() => {
  native = installFakeNative();
  appStore = new AppStore();
  const dialog = new DialogStore();
  dialog.setCurrentTemplate({ id: 1, code: 'c', title: 'Интервью', description: '', system: 's', template: '{message}', roles: { me: { type: 'microphone', name: 'Я' } } });
  const transcript = new AudioSessionMessagesStore(dialog);
  transcript.addMessage({ id: 'p1', role: 'me', message: 'Вопрос', edit: false });
  exporter = new ExportService(dialog, new AssistantMessagesStore(), transcript, new NotifierService(appStore));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  delete window.__kelvoranNative;
  delete (URL as Partial<typeof URL>).createObjectURL;
  delete (URL as Partial<typeof URL>).revokeObjectURL;
  vi.restoreAllMocks();
});

describe('ExportService in the program window', () => {
  it.each<[string, () => unknown, { show: boolean; severity?: string; msg?: string }]>([
    ['saved: the path in a success notice', () => '/home/u/Интервью.md', { show: true, severity: 'success', msg: 'Разговор сохранён: /home/u/Интервью.md' }],
    ['the dialog cancelled: no notice', () => null, { show: false }],
    ['the save failed: the reason in an error notice', () => { throw new Error('disk full'); }, { show: true, severity: 'error', msg: 'Не удалось сохранить разговор: disk full' }],
  ])('%s', async (_title, answer, informer) => {
    window.__kelvoranNative = { post: () => {} };
    const saved: Array<[string, string]> = [];
    native.handle('main.App.SaveTextFile', (name: string, text: string) => {
      saved.push([name, text]);
      return answer();
    });
    await exporter.exportConversation(AT);
    expect(saved).toHaveLength(1);
    expect(saved[0]![0]).toBe('Интервью 2026-01-02 03-04.md');
    expect(saved[0]![1]).toContain('**Я:** Вопрос');
    expect(appStore.informer).toMatchObject(informer);
  });
});

describe('ExportService in a browser', () => {
  it('downloads the Markdown under the file name, without the native layer', async () => {
    const blobs: Blob[] = [];
    // jsdom has no object addresses: these two stand in for the browser's.
    URL.createObjectURL = (blob: Blob) => (blobs.push(blob), 'blob:export');
    URL.revokeObjectURL = () => {};
    const clicked: Array<[string, string]> = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push([this.download, this.getAttribute('href') ?? '']);
    });
    await exporter.exportConversation(AT);
    expect(clicked).toEqual([['Интервью 2026-01-02 03-04.md', 'blob:export']]);
    expect(await blobs[0]!.text()).toContain('## Не отправлено');
    expect(native.sent).toEqual([]);
  });
});
