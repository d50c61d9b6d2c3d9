import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reaction } from 'mobx';
import type { AuthService } from '../services/AuthService';
import { HttpService } from '../services/HttpService';
import { NotifierService } from '../services/NotifierService';
import type { SettingsService } from '../services/SettingsService';
import { StorageService } from '../services/StorageService';
import { TemplateService } from '../services/TemplateService';
import { AppStore } from './AppStore';
import { DialogStore } from './DialogStore';
import { TemplateCreatorStore } from './TemplateCreatorStore';
import { TemplateEditorStore } from './TemplateEditorStore';
import type { Template } from '../templates/types';
import { saveRequest, type EditorField } from '../screens/main/editor/templateForm';
import { fillValid, row } from '../test/templateFixtures';

// Saving and deleting through the editor's store, against a stubbed API.

const API = 'https://api.example.org/api/v1';
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

let fetchMock: ReturnType<typeof vi.fn>;
let appStore: AppStore;
let editor: TemplateEditorStore;
let store: TemplateCreatorStore;

/** The requests sent after the service's start-up load. */
const sent = () =>
  fetchMock.mock.calls.slice(1).map(([url, init]) => ({ method: init.method, url, body: init.body ? JSON.parse(init.body) : undefined }));

beforeEach(async () => {
  fetchMock = vi.fn(async () => json({ templates: [] }));
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  appStore = new AppStore();
  appStore.setAppVersion('1.0.0');
  appStore.setUserData({ id: 7, name: 'U', email: 'u@example.org', balance: 10 });
  const http = new HttpService({ apiServer: 'https://api.example.org' } as SettingsService, { accessToken: 'tok' } as AuthService, appStore);
  const templates = new TemplateService(http, new DialogStore(), appStore);
  await templates.loaded;
  store = new TemplateCreatorStore();
  editor = new TemplateEditorStore(store, templates, new NotifierService(appStore), new StorageService());
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('TemplateEditorStore saving', () => {
  it.each<[string, (s: TemplateCreatorStore) => void, EditorField[]]>([
    ['no title', (s) => s.setTitle('  '), []],
    ['no system text', (s) => s.setSystem('\n'), []],
    ['no roles', (s) => s.removeRole('microphone'), []],
    ['a row without a title', () => {}, [row('company', '')]],
    ['a row without a name', () => {}, [row('', 'Компания')]],
  ])('%s: nothing is sent and the banner asks to fill the required fields', async (_title, spoil, rows) => {
    fillValid(store);
    spoil(store);
    expect(await editor.save(saveRequest(store, rows))).toBe('invalid');
    expect(sent()).toEqual([]);
    expect(appStore.informer).toMatchObject({ show: true, severity: 'error', msg: 'Пожалуйста, заполните все обязательные поля' });
  });

  it('creating posts to the user list with id 100, "{message}" and fields from the rows; then starts over and signals a refresh', async () => {
    fillValid(store);
    store.setDescription('Звонки');
    store.addRole('speaker', { type: 'speaker', name: 'Клиент' });
    store.setMCPServers({ files: { command: 'npx', args: [], container: false } });
    for (const name of ['company', 'notes', 'legacy']) store.renameField('', name);
    const rows = [row('company', 'Компания', 'ООО'), row('notes', 'Заметки', null, 'multiline')];

    expect(await editor.save(saveRequest(store, rows))).toBe('saved');
    expect(sent()).toEqual([
      {
        method: 'POST',
        url: `${API}/user/7/script`,
        body: {
          id: 100,
          code: '',
          title: 'Продажи',
          description: 'Звонки',
          system: 'Ты помощник',
          publicity: true,
          roles: { microphone: { type: 'microphone', name: 'Пользователь' }, speaker: { type: 'speaker', name: 'Клиент' } },
          fields: {
            company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'basic', defaultValue: 'ООО' },
            notes: { fieldKey: 'notes', title: 'Заметки', type: 'text', displayType: 'multiline', defaultValue: null },
            legacy: { fieldKey: 'legacy', title: 'legacy', type: 'text', displayType: 'basic', defaultValue: null },
          },
          template: '{message}',
          mcpServers: { files: { command: 'npx', args: [], container: false } },
        },
      },
    ]);
    expect(appStore.informer).toMatchObject({ severity: 'success', msg: 'Сценарий успешно сохранён!' });
    expect(store.getTemplateTitle()).toBe('');
    expect(store.getShouldRefreshTemplates()).toBe(true);
  });

  it('editing puts to the template with its own id, then leaves the template', async () => {
    const template: Template = { id: 42, code: 'c42', title: 'Старое', description: '', system: 'S', template: 'T {message}', roles: { me: { type: 'microphone', name: 'Я' } } };
    editor.open(template);
    store.setTitle('Новое');
    expect(await editor.save(saveRequest(store, []))).toBe('saved');
    const [request] = sent();
    expect([request.method, request.url]).toEqual(['PUT', `${API}/script/42`]);
    expect(request.body).toMatchObject({ id: 42, code: 'c42', title: 'Новое', template: 'T {message}', fields: {} });
    expect(appStore.informer.msg).toBe('Сценарий успешно обновлен!');
    expect(localStorage.getItem('selectedTemplate')).toBeNull();
    expect(store.getIsEditMode()).toBe(false);
  });

  it('a failed save shows the error and keeps the editor as it was', async () => {
    fillValid(store);
    fetchMock.mockResolvedValueOnce(json({ message: 'no' }, 500));
    expect(await editor.save(saveRequest(store, []))).toBe('failed');
    expect(appStore.informer).toMatchObject({ severity: 'error', msg: 'Ошибка при сохранении сценария' });
    expect(store.getTemplateTitle()).toBe('Продажи');
    expect(store.getShouldRefreshTemplates()).toBe(false);
  });
});

describe('TemplateEditorStore deleting an own template', () => {
  it('deletes on the server, leaves the editor, tells the view and the lists', async () => {
    editor.open({ id: 3, code: 'c', title: 'Открытый', description: '', system: 'S', template: '{message}' });
    const heard: number[] = [];
    const stop = reaction(() => editor.deletions, (count) => heard.push(count));
    expect(await editor.deleteOwn(11)).toBe(true);
    stop();
    expect(sent()).toEqual([{ method: 'DELETE', url: `${API}/script/11`, body: undefined }]);
    expect(heard).toEqual([1]);
    expect([store.getIsEditMode(), localStorage.getItem('selectedTemplate'), store.getShouldRefreshTemplates()]).toEqual([false, null, true]);
  });

  it('a failure is logged and changes nothing', async () => {
    editor.open({ id: 3, code: 'c', title: 'Открытый', description: '', system: 'S', template: '{message}' });
    fetchMock.mockResolvedValueOnce(json({}, 500));
    expect(await editor.deleteOwn(11)).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Error deleting the template:', expect.anything());
    expect([store.getIsEditMode(), store.getShouldRefreshTemplates()]).toEqual([true, false]);
  });
});

describe('TemplateEditorStore the template open for editing', () => {
  const opened: Template = { id: 5, code: 'own-5', title: 'Собеседование', description: '', system: 'S', template: '{message}', isCustom: true };

  it('opening keeps it for the editor (and a reload); the open one is not reopened; closing forgets it', () => {
    expect(editor.open(opened)).toBe(true);
    expect(JSON.parse(localStorage.getItem('selectedTemplate')!)).toEqual(opened);
    expect([editor.openedTemplate(), store.getTemplateTitle()]).toEqual([opened, 'Собеседование']);
    expect(editor.open({ ...opened, title: 'Другое' })).toBe(false);
    expect(editor.openedTemplate()).toEqual(opened);
    editor.close();
    expect([localStorage.getItem('selectedTemplate'), editor.openedTemplate(), store.getIsEditMode()]).toEqual([null, null, false]);
  });

  it.each([
    ['not JSON', '{broken', true],
    ['not an object', '"text"', false],
  ])('a stored template that is %s reads as none', (_title, text, logged) => {
    localStorage.setItem('selectedTemplate', text);
    expect(editor.openedTemplate()).toBeNull();
    expect(console.error).toHaveBeenCalledTimes(logged ? 1 : 0);
  });
});
