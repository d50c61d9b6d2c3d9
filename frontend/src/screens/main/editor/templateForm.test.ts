import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AuthService } from '../../../services/AuthService';
import { HttpService } from '../../../services/HttpService';
import { NotifierService } from '../../../services/NotifierService';
import type { SettingsService } from '../../../services/SettingsService';
import { TemplateService } from '../../../services/TemplateService';
import { AppStore } from '../../../stores/AppStore';
import { DialogStore } from '../../../stores/DialogStore';
import { TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import type { Template } from '../../../templates/types';
import {
  buildTemplateBody,
  deleteOwnTemplate,
  newFieldRow,
  newRoleFrom,
  previewFieldValues,
  previewSpeakerNames,
  restoreSelectedTemplate,
  saveTemplate,
  type EditorDeps,
  type EditorField,
} from './templateForm';

const API = 'https://api.example.org/api/v1';
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

let fetchMock: ReturnType<typeof vi.fn>;
let appStore: AppStore;
let deps: EditorDeps;
let store: TemplateCreatorStore;

function row(templateName: string, title: string, defaultValue: string | null = null, type: EditorField['type'] = 'basic'): EditorField {
  return { key: `row-${templateName}-${title}`, templateName, title, type, defaultValue };
}

/** A new template that passes validation. */
function fillValid(s: TemplateCreatorStore): void {
  s.resetStore();
  s.setTitle('Продажи');
  s.setSystem('Ты помощник');
}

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
  deps = { store, templates, notifier: new NotifierService(appStore) };
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('saving', () => {
  it.each<[string, (s: TemplateCreatorStore) => void, EditorField[]]>([
    ['no title', (s) => s.setTitle('  '), []],
    ['no system text', (s) => s.setSystem('\n'), []],
    ['no roles', (s) => s.removeRole('microphone'), []],
    ['a row without a title', () => {}, [row('company', '')]],
    ['a row without a name', () => {}, [row('', 'Компания')]],
  ])('%s: nothing is sent and the banner asks to fill the required fields', async (_title, spoil, rows) => {
    fillValid(store);
    spoil(store);
    expect(await saveTemplate(deps, rows)).toBe('invalid');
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

    expect(await saveTemplate(deps, rows)).toBe('saved');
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
    store.openTemplate(template);
    store.setTitle('Новое');
    expect(await saveTemplate(deps, [])).toBe('saved');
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
    expect(await saveTemplate(deps, [])).toBe('failed');
    expect(appStore.informer).toMatchObject({ severity: 'error', msg: 'Ошибка при сохранении сценария' });
    expect(store.getTemplateTitle()).toBe('Продажи');
    expect(store.getShouldRefreshTemplates()).toBe(false);
  });

  it('an emptied field name is not saved', () => {
    fillValid(store);
    store.renameField('', 'a');
    store.renameField('a', '');
    expect(buildTemplateBody(store, [row('', 'A')]).fields).toEqual({});
  });
});

describe('restoring the template open for editing', () => {
  it('nothing stored: a new template gets the default role', () => {
    expect(restoreSelectedTemplate(store)).toBeNull();
    expect(store.getTemplateRoles()).toEqual({ microphone: { type: 'microphone', name: 'Пользователь' } });
    expect(store.getIsEditMode()).toBe(false);
  });

  it('older speaker/microphone names become the roles, microphone first; fields become rows', () => {
    localStorage.setItem(
      'selectedTemplate',
      JSON.stringify({
        id: 9,
        code: 'c9',
        title: 'Старый',
        description: 'D',
        system: 'S',
        template: '{message}!',
        speaker: 'Клиент',
        microphone: 'Я',
        roles: { ignored: { type: 'speaker', name: 'X' } },
        mcpServers: { files: { command: 'npx', args: [], container: true } },
        fields: {
          company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'multiline', defaultValue: 'ООО' },
          city: { fieldKey: 'city', title: '', type: 'text', displayType: 'other', defaultValue: null },
        },
      }),
    );
    const rows = restoreSelectedTemplate(store)!;
    expect(Object.entries(store.getTemplateRoles())).toEqual([
      ['microphone', { type: 'microphone', name: 'Я' }],
      ['speaker', { type: 'speaker', name: 'Клиент' }],
    ]);
    expect([store.getIsEditMode(), store.getTemplateId(), store.getTemplateText()]).toEqual([true, '9', '{message}!']);
    expect(store.getMCPServers()).toEqual({ files: { command: 'npx', args: [], container: true } });
    expect(rows.map(({ key: _key, ...rest }) => rest)).toEqual([
      { templateName: 'company', type: 'multiline', title: 'Компания', defaultValue: 'ООО' },
      { templateName: 'city', type: 'basic', title: 'city', defaultValue: null },
    ]);
    expect(rows.every((r) => /^uuid-\d+-\d+$/.test(r.key))).toBe(true);
    expect(store.getTemplateFields()).toEqual(['company', 'city']);
  });
});

describe('editor helpers', () => {
  it.each<[string, string, string, [string, { type: string; name: string }] | null]>([
    ['key lower-cased and trimmed, name trimmed', '  Interviewer ', ' Собеседующий ', ['interviewer', { type: 'speaker', name: 'Собеседующий' }]],
    ['blank key', '  ', 'Имя', null],
    ['blank name', 'key', ' ', null],
  ])('new role: %s', (_title, key, name, expected) => {
    expect(newRoleFrom(key, name, 'speaker')).toEqual(expected);
  });

  it('new rows are empty, of their kind, with distinct ids', () => {
    const [a, b] = [newFieldRow('basic'), newFieldRow('multiline')];
    expect(a).toMatchObject({ templateName: '', title: '', type: 'basic', defaultValue: null });
    expect(b.type).toBe('multiline');
    expect(a.key).toMatch(/^uuid-\d+-[0-9a-z]{7}$/);
    expect(a.key).not.toBe(b.key);
  });

  it('preview values: the default, or the title in brackets; names without a row are left out', () => {
    expect(previewFieldValues(['a', 'b', 'orphan'], [row('a', 'A', 'значение'), row('b', 'Бэ', null)])).toEqual({
      a: { fieldKey: 'a', title: 'A', type: 'text', displayType: 'basic', defaultValue: 'значение' },
      b: { fieldKey: 'b', title: 'Бэ', type: 'text', displayType: 'basic', defaultValue: '[Бэ]' },
    });
  });

  it.each<[string, Record<string, { type: string; name: string }>, [string, string]]>([
    ['first of each type', { a: { type: 'speaker', name: 'S1' }, b: { type: 'microphone', name: 'M1' }, c: { type: 'microphone', name: 'M2' } }, ['M1', 'S1']],
    ['defaults when a type is missing', { a: { type: 'speaker', name: 'S1' } }, ['Пользователь', 'S1']],
    ['no roles', {}, ['Пользователь', 'Ассистент']],
  ])('preview speakers: %s', (_title, roles, expected) => {
    expect(previewSpeakerNames(roles)).toEqual(expected);
  });
});

describe('deleting an own template', () => {
  it('deletes on the server, leaves the editor, tells the view and the lists', async () => {
    store.openTemplate({ id: 3, code: 'c', title: 'Открытый', description: '', system: 'S', template: '{message}' });
    const heard: unknown[] = [];
    const listener = (event: Event) => heard.push((event as CustomEvent).detail);
    document.addEventListener('templateDeleted', listener);
    expect(await deleteOwnTemplate(deps, 11)).toBe(true);
    document.removeEventListener('templateDeleted', listener);
    expect(sent()).toEqual([{ method: 'DELETE', url: `${API}/script/11`, body: undefined }]);
    expect(heard).toEqual([{ templateId: 11 }]);
    expect([store.getIsEditMode(), localStorage.getItem('selectedTemplate'), store.getShouldRefreshTemplates()]).toEqual([false, null, true]);
  });

  it('a failure is logged and changes nothing', async () => {
    store.openTemplate({ id: 3, code: 'c', title: 'Открытый', description: '', system: 'S', template: '{message}' });
    fetchMock.mockResolvedValueOnce(json({}, 500));
    expect(await deleteOwnTemplate(deps, 11)).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Error deleting the template:', expect.anything());
    expect([store.getIsEditMode(), store.getShouldRefreshTemplates()]).toEqual([true, false]);
  });
});
