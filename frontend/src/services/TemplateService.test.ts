import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from '../stores/AppStore';
import { DialogStore } from '../stores/DialogStore';
import type { Template, TemplateField } from '../templates/types';
import type { AuthService } from './AuthService';
import { HttpService } from './HttpService';
import type { SettingsService } from './SettingsService';
import { TemplateService } from './TemplateService';

const API = 'https://api.example.org/api/v1';
const settings = { apiServer: 'https://api.example.org' } as SettingsService;
const auth = { accessToken: 'tok' } as AuthService;

let fetchMock: ReturnType<typeof vi.fn>;
let appStore: AppStore;
let dialog: DialogStore;

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

function field(key: string, defaultValue: string | null, title = key.toUpperCase()): TemplateField {
  return { fieldKey: key, title, type: 'text', displayType: 'basic', defaultValue };
}

function template(extra: Partial<Template> = {}): Template {
  return { id: 1, code: 'c', title: 'T', description: '', system: '', template: '{message}', ...extra };
}

/** A service whose start-up load has answered `startUpReply`. */
async function service(startUpReply: unknown = { templates: [] }): Promise<TemplateService> {
  fetchMock.mockResolvedValueOnce(json(startUpReply));
  const created = new TemplateService(new HttpService(settings, auth, appStore), dialog, appStore);
  await created.loaded;
  return created;
}

beforeEach(() => {
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
  appStore = new AppStore();
  appStore.setAppVersion('1.0.0');
  appStore.setUserData({ id: 7, name: 'U', email: 'u@example.org', balance: 10 });
  dialog = new DialogStore();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('TemplateService server calls', () => {
  it.each<[string, (s: TemplateService) => Promise<unknown>, string, string, string | undefined]>([
    ['public list', (s) => s.getServerTemplates(), 'GET', `${API}/script?own=false`, undefined],
    ['own list with a query holding an ampersand and spaces', (s) => s.getServerTemplates(true, 'a & b=c'), 'GET', `${API}/script?own=true&q=a%20%26%20b%3Dc`, undefined],
    ['an empty query is not sent', (s) => s.getServerTemplates(false, ''), 'GET', `${API}/script?own=false`, undefined],
    ["the user's templates", (s) => s.getUserTemplates(), 'GET', `${API}/user/7/script`, undefined],
    ['a new template', (s) => s.postUserTemplates(template({ id: 100 })), 'POST', `${API}/user/7/script`, JSON.stringify(template({ id: 100 }))],
    ['an update', (s) => s.updateTemplate(template({ id: 5 })), 'PUT', `${API}/script/5`, JSON.stringify(template({ id: 5 }))],
    ['a deletion', (s) => s.deleteTemplate(5), 'DELETE', `${API}/script/5`, undefined],
  ])('%s', async (_title, call, method, url, body) => {
    const s = await service();
    fetchMock.mockResolvedValueOnce(json({ templates: [] }));
    await call(s);
    const [sentUrl, init] = fetchMock.mock.calls[1];
    expect([init.method, sentUrl, init.body]).toEqual([method, url, body]);
    if (body) expect(init.headers['Content-Type']).toBe('application/json');
  });

  it("the user's templates get roles from the older keys when theirs are absent or empty", async () => {
    const s = await service();
    fetchMock.mockResolvedValueOnce(
      json({
        templates: [
          template({ id: 1, roles: {}, microphone: 'Я', speaker: 'Клиент' }),
          template({ id: 2, roles: { host: { type: 'speaker', name: 'Ведущий' } }, speaker: 'ignored' }),
        ],
      }),
    );
    const [legacy, modern] = await s.getUserTemplates();
    expect(legacy.roles).toEqual({ speaker: { type: 'speaker', name: 'Клиент' }, microphone: { type: 'microphone', name: 'Я' } });
    expect(modern.roles).toEqual({ host: { type: 'speaker', name: 'Ведущий' } });
  });
});

describe('TemplateService pages', () => {
  it('follows "next" until the last page, for the public and the own lists', async () => {
    const s = await service();
    fetchMock
      .mockResolvedValueOnce(json({ templates: [template({ id: 1 }), template({ id: 2 })], next: 2 }))
      .mockResolvedValueOnce(json({ templates: [template({ id: 3 })], next: null }))
      .mockResolvedValueOnce(json({ templates: [template({ id: 4 })], next: 1 }))
      .mockResolvedValueOnce(json({ templates: [template({ id: 5 })] }));
    expect((await s.getServerTemplates(true, 'q')).map((t) => t.id)).toEqual([1, 2, 3]);
    expect((await s.getUserTemplates()).map((t) => t.id)).toEqual([4, 5]);
    expect(fetchMock.mock.calls.slice(1).map(([url]) => url)).toEqual([
      `${API}/script?own=true&q=q`,
      `${API}/script?own=true&q=q&offset=2`,
      `${API}/user/7/script`,
      `${API}/user/7/script?offset=1`,
    ]);
  });
});

describe('TemplateService start-up load', () => {
  it('normalises roles and field keys, selects the first template and ends the loading state', async () => {
    await service({
      templates: [
        template({ id: 1, speaker: 'Собеседник', fields: { company: { ...field('x', 'ООО'), fieldKey: '' } } }),
        template({ id: 2, roles: { mic: { type: 'microphone', name: 'Я' } }, speaker: 'ignored' }),
      ],
    });
    expect(fetchMock.mock.calls[0][0]).toBe(`${API}/script?own=false`);
    const [first, second] = dialog.templates;
    expect(first.roles).toEqual({ speaker: { type: 'speaker', name: 'Собеседник' } });
    expect(first.fields?.company.fieldKey).toBe('company');
    expect(second.roles).toEqual({ mic: { type: 'microphone', name: 'Я' } });
    expect(dialog.getCurrentTemplate()?.id).toBe(1);
    expect([...dialog.getTemplateRolesList().keys()]).toEqual(['speaker']);
    expect(appStore.isLoadingTemplate).toBe(false);
  });

  it('a failed load offers nothing and keeps the loading state', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fetchMock.mockResolvedValueOnce(json({ message: 'boom' }, 500));
    await new TemplateService(new HttpService(settings, auth, appStore), dialog, appStore).loaded;
    expect(dialog.templates).toEqual([]);
    expect(appStore.isLoadingTemplate).toBe(true);
    expect(console.error).toHaveBeenCalledWith('Error loading the server templates:', expect.anything());
  });
});

describe('TemplateService placeholders', () => {
  const fields = {
    name: field('name', 'Анна', 'Имя'),
    city: field('city', null, 'Город'),
    untitled: field('untitled', null, ''),
    shown: { ...field('shown', 'default'), displayValue: 'display' },
    nested: field('nested', '[[name]]'),
  };

  it.each<[string, string, boolean, Record<string, string>, string]>([
    ['the default, in braces and double brackets', '{name} / [[name]]', false, {}, 'Анна / Анна'],
    ['a typed value wins over the default', '{name}', true, { name: 'Борис' }, 'Борис'],
    ['an empty typed value counts as none', '{name}', false, { name: '' }, 'Анна'],
    ['a null default is empty without the display flag', '{city}', false, {}, ''],
    ['a null default shows the title in brackets with the display flag', '{city} [[city]]', true, {}, '[Город] [Город]'],
    ['no title, no default: empty even for display', '{untitled}', true, {}, ''],
    ['the display value is used only with the display flag', '{shown}|{shown}', true, {}, 'display|display'],
    ['without the flag the default is used', '{shown}', false, {}, 'default'],
    ['unknown keys stay as written', '{message} [[other]] {}', true, {}, '{message} [[other]] {}'],
    ['a typed value of a key that is no field of this template is still used', '{elsewhere}', false, { elsewhere: 'X' }, 'X'],
    ['braces first, then brackets of the result', '{nested} [[{name}]]', false, { Анна: 'from brackets' }, 'Анна from brackets'],
    ['a key ends at the first closing brace', '{name}}', false, {}, 'Анна}'],
  ])('%s', async (_title, text, display, typed, expected) => {
    const s = await service();
    for (const [key, value] of Object.entries(typed)) dialog.setCustomFieldData(key, value);
    expect(s.replacePlaceholders(text, fields, display)).toBe(expected);
  });

  it('send time: defaults, titles in brackets, an emptied input gives "", "{message}" survives; the template is not altered', async () => {
    const s = await service();
    const original = template({
      system: 'Компания {company} ([[company]]), город {city}, заметки {notes}',
      template: '{message} — {company}',
      fields: { company: field('', 'ООО'), city: field('', null, 'Город'), notes: field('', null, 'Заметки') },
    });
    dialog.setCustomFieldData('notes', '');
    const sent = s.processTemplateForCustomFields(original);
    expect(sent.system).toBe('Компания ООО (ООО), город [Город], заметки ');
    expect(sent.template).toBe('{message} — ООО');
    expect(sent.fields?.city.fieldKey).toBe('city');
    expect(original.system).toContain('{company}');
    expect(original.fields?.city.fieldKey).toBe('');

    const plain = template({ system: '{x}' });
    expect(s.processTemplateForCustomFields(plain)).toBe(plain);
  });

  it('live: texts are recomputed from their loaded form, so A → B → A with a new value takes effect', async () => {
    const a = template({ id: 1, system: 'Клиент {client}', template: '{message} для [[client]]', fields: { client: field('client', null) } });
    const b = template({ id: 2, system: 'B' });
    const s = await service({ templates: [a, b] });

    dialog.setCustomFieldData('client', 'Ромашка');
    s.processTemplateFields(dialog.getCurrentTemplate()!);
    expect(dialog.getCurrentTemplate()).toMatchObject({ system: 'Клиент Ромашка', template: '{message} для Ромашка' });

    dialog.setCurrentTemplate(dialog.templates[1]);
    dialog.setCurrentTemplate(dialog.templates[0]);
    expect(dialog.getCurrentTemplate()?.system).toBe('Клиент {client}');
    dialog.setCustomFieldData('client', 'Лютик');
    s.processTemplateFields(dialog.getCurrentTemplate()!);
    expect(dialog.getCurrentTemplate()?.system).toBe('Клиент Лютик');
    expect(dialog.templates[0].system).toBe('Клиент {client}');
  });

  it('preview substitutes the given values for display into a copy', async () => {
    const s = await service();
    const original = template({ system: '{a} {b}', template: '[[a]]' });
    const preview = s.processTemplateForPromptPreview(original, { a: field('a', 'A'), b: field('b', null, 'Бэ') });
    expect([preview.system, preview.template]).toEqual(['A [Бэ]', 'A']);
    expect(original.system).toBe('{a} {b}');
  });
});
