import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { createContainer } from '../../../di/container';
import { TYPES } from '../../../di/types';
import type { AppStore } from '../../../stores/AppStore';
import type { TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import type { Template } from '../../../templates/types';
import { renderWithContainer } from '../../../test/render';
import { OwnTemplatesPanel } from '../panels/OwnTemplatesPanel';
import { TemplateEditor } from './TemplateEditor';

// Monaco cannot run in jsdom: the JSON editor is a plain text area here.
vi.mock('./McpJsonEditor', () => ({
  default: ({ value, onChange }: { value: string; onChange: (text: string) => void }) => (
    <textarea aria-label="MCP JSON" value={value} onChange={(e) => onChange(e.target.value)} />
  ),
}));

interface Request {
  method: string;
  path: string;
  body: unknown;
}

let requests: Request[];
let ownTemplates: Template[];
let failing: Set<string>;
let refusing: Map<string, { status: number; message: string }>;

const interview: Template = {
  id: 42,
  code: 'own-42',
  title: 'Собеседование',
  description: 'Техническое интервью',
  system: 'Ты помогаешь на собеседовании в {company}',
  template: 'Ответь: {message}',
  roles: { me: { type: 'microphone', name: 'Кандидат' }, speaker: { type: 'speaker', name: 'Интервьюер' } },
  fields: { company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'basic', defaultValue: 'ООО Ромашка' } },
  mcpServers: { files: { command: 'npx', args: ['-y', 'files'], container: false } },
};
const sales: Template = { id: 43, code: 'own-43', title: 'Продажи', description: '', system: 'S', template: '{message}', roles: { microphone: { type: 'microphone', name: 'Я' } } };

beforeEach(() => {
  requests = [];
  ownTemplates = [interview, sales];
  failing = new Set();
  refusing = new Map();
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = new URL(url).pathname.replace(/^\/api\/v1/, '') + new URL(url).search;
      const method = init.method ?? 'GET';
      requests.push({ method, path, body: init.body ? JSON.parse(init.body as string) : undefined });
      if (failing.has(`${method} ${path}`)) return new Response('{}', { status: 500 });
      const refusal = refusing.get(`${method} ${path}`);
      if (refusal) return new Response(JSON.stringify({ message: refusal.message }), { status: refusal.status });
      const body = path === '/user/7/script' ? { templates: structuredClone(ownTemplates) } : path.startsWith('/script?') ? { templates: [] } : {};
      return new Response(JSON.stringify(body), { status: 200 });
    }),
  );
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function setup(ui: React.ReactElement) {
  const container = createContainer();
  const appStore = container.get<AppStore>(TYPES.AppStore);
  appStore.setAppVersion('1.0.0');
  appStore.setUserData({ id: 7, name: 'U', email: 'u@example.org', balance: 10 });
  const creator = container.get<TemplateCreatorStore>(TYPES.TemplateCreatorStore);
  const view = renderWithContainer(ui, container);
  /** The user goes to another panel and comes back: the view goes away and is made anew. */
  const leaveAndReturn = () => {
    view.unmount();
    renderWithContainer(ui, container);
  };
  return { appStore, creator, leaveAndReturn };
}

const changes = () => requests.filter((r) => r.method !== 'GET');
const userListLoads = () => requests.filter((r) => r.method === 'GET' && r.path === '/user/7/script').length;
const type = (element: HTMLElement, value: string) => fireEvent.change(element, { target: { value } });
// Sections are found by their label directly: role queries over the whole editor are slow.
const section = (name: string) => {
  const found = document.querySelector<HTMLElement>(`section[aria-label="${name}"]`);
  if (!found) throw new Error(`no section ${name}`);
  return found;
};
const action = (name: string) => within(section('Действия')).getByRole('button', { name });
const heading = (text: string) => screen.getByText(text, { selector: 'h2' });
const previewLines = () => within(section('Предпросмотр шаблона')).getAllByTestId('preview-line').map((line) => line.textContent);

function chooseRoleType(label: string, option: string) {
  fireEvent.mouseDown(within(section('Роли участников')).getByRole('combobox', { name: label }));
  fireEvent.click(within(screen.getByRole('listbox')).getByRole('option', { name: option }));
}

// Rendering the whole editor in jsdom is slow on a busy machine; nothing here waits on time.
describe('template editor', { timeout: 20000 }, () => {
  it('creates a template: required marks, roles, a field, MCP JSON checking, preview, then the POST and a fresh editor', async () => {
    const { appStore, creator } = setup(<TemplateEditor />);
    expect(heading('Создание нового сценария')).toBeTruthy();
    expect(within(section('Роли участников')).getByTestId('role-microphone')).toBeTruthy();
    expect(previewLines()).toEqual(['[Пользователь]: "Добрый день!"', '[Ассистент]: "Добрый день!"']);
    expect(within(section('Предпросмотр шаблона')).getByText('Системный промт не указан')).toBeTruthy();

    // An empty template is not sent: the title and the system text are marked.
    fireEvent.click(action('Создать сценарий'));
    await waitFor(() => expect(appStore.informer.msg).toBe('Пожалуйста, заполните все обязательные поля'));
    const main = section('Основная информация');
    expect(within(main).getAllByText(' Обязательное поле', { normalizer: (s) => s })).toHaveLength(2);
    type(screen.getByPlaceholderText('Введите заголовок сценария'), 'Звонок клиенту');
    expect(within(main).getAllByText(' Обязательное поле', { normalizer: (s) => s })).toHaveLength(1);
    type(screen.getByPlaceholderText('Введите системный промт'), 'Продаём для {company}');
    type(screen.getByPlaceholderText('Введите описание сценария'), 'Холодные звонки');

    // Roles: add one (key normalised), rename the default one, remove and re-add.
    const roles = section('Роли участников');
    const add = within(roles).getByRole('button', { name: 'Добавить роль' });
    expect((add as HTMLButtonElement).disabled).toBe(true);
    type(within(roles).getByPlaceholderText('например: interviewer'), ' Client ');
    type(within(roles).getByPlaceholderText('например: Собеседующий'), 'Клиент');
    chooseRoleType('Тип новой роли', 'Динамик');
    fireEvent.click(add);
    expect(within(within(roles).getByTestId('role-client')).getByText('Динамик', { selector: '.MuiChip-label' })).toBeTruthy();
    type(within(within(roles).getByTestId('role-microphone')).getByPlaceholderText('Название роли'), 'Менеджер');
    expect(previewLines()).toEqual(['[Менеджер]: "Добрый день!"', '[Клиент]: "Добрый день!"']);

    // Fields: one kept and filled, one added and removed.
    const fields = section('Дополнительные поля');
    expect(within(fields).getByText('Дополнительные поля не добавлены')).toBeTruthy();
    fireEvent.click(within(fields).getByRole('button', { name: 'Однострочное поле' }));
    fireEvent.click(within(fields).getByRole('button', { name: 'Многострочное поле' }));
    const [single, multi] = within(fields).getAllByTestId('field-row');
    fireEvent.click(within(multi).getByRole('button', { name: 'Удалить' }));
    expect(within(fields).getAllByTestId('field-row')).toHaveLength(1);
    type(within(single).getByPlaceholderText('Имя переменной в шаблоне'), 'company');
    type(within(single).getByPlaceholderText('Введите название поля'), 'Компания');
    const preview = () => within(section('Предпросмотр шаблона')).getByTestId('preview-system').textContent;
    expect(preview()).toBe('===Системный промт ===\nПродаём для [Компания]');
    type(within(single).getByPlaceholderText('Введите значение по умолчанию'), 'ООО Лютик');
    expect(preview()).toBe('===Системный промт ===\nПродаём для ООО Лютик');

    // MCP servers: an invalid entry turns the frame red and is not taken; a valid one is.
    const json = await screen.findByLabelText('MCP JSON');
    expect((json as HTMLTextAreaElement).value).toBe('{\n    \n}');
    type(json, JSON.stringify({ files: { command: 'npx', args: [] } }));
    const alert = await within(section('MCP Серверы')).findByRole('alert');
    expect([...alert.children].map((line) => line.textContent)).toEqual(['Ошибка в конфигурации сервера "files":', 'Отсутствует обязательное поле "container"']);
    expect(screen.getByTestId('mcp-frame').dataset.invalid).toBe('true');
    type(json, JSON.stringify({ files: { command: 'npx', args: ['-y'], container: true } }));
    await waitFor(() => expect(within(section('MCP Серверы')).queryByRole('alert')).toBeNull());

    fireEvent.click(action('Создать сценарий'));
    await waitFor(() => expect(changes()).toHaveLength(1));
    expect(changes()[0]).toEqual({
      method: 'POST',
      path: '/user/7/script',
      body: {
        id: 100,
        code: '',
        title: 'Звонок клиенту',
        description: 'Холодные звонки',
        system: 'Продаём для {company}',
        publicity: true,
        roles: { microphone: { type: 'microphone', name: 'Менеджер' }, client: { type: 'speaker', name: 'Клиент' } },
        fields: { company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'basic', defaultValue: 'ООО Лютик' } },
        template: '{message}',
        mcpServers: { files: { command: 'npx', args: ['-y'], container: true } },
      },
    });
    await waitFor(() => expect(appStore.informer).toMatchObject({ severity: 'success', msg: 'Сценарий успешно сохранён!' }));
    expect((screen.getByPlaceholderText('Введите заголовок сценария') as HTMLInputElement).value).toBe('');
    expect(within(section('Дополнительные поля')).getByText('Дополнительные поля не добавлены')).toBeTruthy();
    expect((screen.getByLabelText('MCP JSON') as HTMLTextAreaElement).value).toBe('{\n    \n}');
    expect(within(section('Основная информация')).queryByText(/Обязательное поле/)).toBeNull();
    expect(creator.getShouldRefreshTemplates()).toBe(true);
  });

  it.each([
    [409, 'Достигнут предел: не больше 200 своих шаблонов. Удалите ненужные, чтобы добавить новый.'],
    [413, 'Шаблон слишком большой: не больше 64 КБ.'],
  ])('a template the service refuses (%i) shows its words', async (status, message) => {
    refusing.set('POST /user/7/script', { status, message });
    const { appStore } = setup(<TemplateEditor />);
    type(screen.getByPlaceholderText('Введите заголовок сценария'), 'T');
    type(screen.getByPlaceholderText('Введите системный промт'), 'S');
    fireEvent.click(action('Создать сценарий'));
    await waitFor(() => expect(appStore.informer.msg).toBe(message));
    expect((screen.getByPlaceholderText('Введите заголовок сценария') as HTMLInputElement).value).toBe('T');
  });

  it('a failed save keeps everything typed', async () => {
    failing.add('POST /user/7/script');
    const { appStore } = setup(<TemplateEditor />);
    type(screen.getByPlaceholderText('Введите заголовок сценария'), 'T');
    type(screen.getByPlaceholderText('Введите системный промт'), 'S');
    fireEvent.click(within(section('Дополнительные поля')).getByRole('button', { name: 'Многострочное поле' }));
    fireEvent.click(action('Создать сценарий'));
    // The row has no title and no name yet.
    await waitFor(() => expect(within(section('Дополнительные поля')).getAllByText('Обязательное поле')).toHaveLength(2));
    const row = within(section('Дополнительные поля')).getByTestId('field-row');
    type(within(row).getByPlaceholderText('Введите название поля'), 'Заметки');
    type(within(row).getByPlaceholderText('Имя переменной в шаблоне'), 'notes');
    fireEvent.click(action('Создать сценарий'));
    await waitFor(() => expect(appStore.informer.msg).toBe('Ошибка при сохранении сценария'));
    expect((screen.getByPlaceholderText('Введите заголовок сценария') as HTMLInputElement).value).toBe('T');
    expect(within(section('Дополнительные поля')).getAllByTestId('field-row')).toHaveLength(1);
  });
});

describe('the editor\'s draft while another panel is shown', { timeout: 20000 }, () => {
  const fieldRow = () => within(section('Дополнительные поля')).getByTestId('field-row');
  const valueOf = (element: HTMLElement) => (element as HTMLInputElement).value;

  it('a new template keeps its field rows and its MCP text, and saves them as typed', async () => {
    const { leaveAndReturn } = setup(<TemplateEditor />);
    type(screen.getByPlaceholderText('Введите заголовок сценария'), 'Звонок');
    type(screen.getByPlaceholderText('Введите системный промт'), 'Звонок в {company}');
    fireEvent.click(within(section('Дополнительные поля')).getByRole('button', { name: 'Многострочное поле' }));
    type(within(fieldRow()).getByPlaceholderText('Имя переменной в шаблоне'), 'company');
    type(within(fieldRow()).getByPlaceholderText('Введите название поля'), 'Компания');
    type(within(fieldRow()).getByPlaceholderText('Введите значение по умолчанию'), 'ООО Лютик');
    type(await screen.findByLabelText('MCP JSON'), '{"files": {"command": "npx"');

    leaveAndReturn();
    expect(valueOf(screen.getByPlaceholderText('Введите заголовок сценария'))).toBe('Звонок');
    expect(valueOf(within(fieldRow()).getByPlaceholderText('Введите название поля'))).toBe('Компания');
    expect(valueOf(within(fieldRow()).getByPlaceholderText('Введите значение по умолчанию'))).toBe('ООО Лютик');
    expect(valueOf(await screen.findByLabelText('MCP JSON'))).toBe('{"files": {"command": "npx"');
    // The unfinished JSON is still marked as such.
    expect(await within(section('MCP Серверы')).findByRole('alert')).toBeTruthy();
    type(screen.getByLabelText('MCP JSON'), '{}');
    await waitFor(() => expect(within(section('MCP Серверы')).queryByRole('alert')).toBeNull());

    fireEvent.click(action('Создать сценарий'));
    await waitFor(() => expect(changes()).toHaveLength(1));
    expect((changes()[0]!.body as Template).fields).toEqual({
      company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'multiline', defaultValue: 'ООО Лютик' },
    });
  });

  it('an own template being edited keeps the unsaved edits instead of the stored template', async () => {
    const { leaveAndReturn } = setup(
      <>
        <OwnTemplatesPanel />
        <TemplateEditor />
      </>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Собеседование' }));
    type(screen.getByPlaceholderText('Введите заголовок сценария'), 'Собеседование, правка');
    type(within(fieldRow()).getByPlaceholderText('Введите значение по умолчанию'), 'ООО Лютик');

    leaveAndReturn();
    await screen.findByRole('button', { name: '✓ Собеседование' });
    expect(heading('Редактирование сценария')).toBeTruthy();
    expect(valueOf(screen.getByPlaceholderText('Введите заголовок сценария'))).toBe('Собеседование, правка');
    expect(valueOf(within(fieldRow()).getByPlaceholderText('Введите значение по умолчанию'))).toBe('ООО Лютик');

    fireEvent.click(action('Сохранить изменения'));
    await waitFor(() => expect(changes()).toHaveLength(1));
    expect(changes()[0]!.body).toMatchObject({ id: 42, title: 'Собеседование, правка', fields: { company: { title: 'Компания', defaultValue: 'ООО Лютик' } } });
  });
});

describe('own templates with the editor', { timeout: 20000 }, () => {
  function renderBoth() {
    return setup(
      <>
        <OwnTemplatesPanel />
        <TemplateEditor />
      </>,
    );
  }

  it('opening a template edits it; the open entry is marked and locked; saving puts it and reloads the list', async () => {
    const { appStore, creator } = renderBoth();
    expect(screen.getByText('Загрузка шаблонов...')).toBeTruthy();
    fireEvent.click(await screen.findByRole('button', { name: 'Собеседование' }));

    expect(heading('Редактирование сценария')).toBeTruthy();
    const entry = screen.getByRole('button', { name: '✓ Собеседование' });
    expect(entry.getAttribute('aria-disabled')).toBe('true');
    expect((screen.getByRole('button', { name: 'Удалить «Собеседование»' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByPlaceholderText('Введите заголовок сценария') as HTMLInputElement).value).toBe('Собеседование');
    const row = within(section('Дополнительные поля')).getByTestId('field-row');
    expect((within(row).getByPlaceholderText('Введите значение по умолчанию') as HTMLInputElement).value).toBe('ООО Ромашка');
    expect(within(section('Предпросмотр шаблона')).getByTestId('preview-system').textContent).toBe(
      '===Системный промт ===\nТы помогаешь на собеседовании в ООО Ромашка',
    );
    expect(previewLines()).toEqual(['[Кандидат]: "Добрый день!"', '[Интервьюер]: "Добрый день!"']);
    expect((await screen.findByLabelText<HTMLTextAreaElement>('MCP JSON')).value).toBe(JSON.stringify(interview.mcpServers, null, 4));

    type(screen.getByPlaceholderText('Введите заголовок сценария'), 'Собеседование 2');
    const loadsBefore = userListLoads();
    fireEvent.click(action('Сохранить изменения'));
    await waitFor(() => expect(changes()).toHaveLength(1));
    const [put] = changes();
    expect([put.method, put.path]).toEqual(['PUT', '/script/42']);
    expect(put.body).toMatchObject({ id: 42, code: 'own-42', title: 'Собеседование 2', template: 'Ответь: {message}', roles: interview.roles, fields: interview.fields, mcpServers: interview.mcpServers });
    await waitFor(() => expect(appStore.informer.msg).toBe('Сценарий успешно обновлен!'));
    expect(heading('Создание нового сценария')).toBeTruthy();
    await waitFor(() => expect(userListLoads()).toBe(loadsBefore + 1));
    expect(creator.getShouldRefreshTemplates()).toBe(false);
    expect(screen.getByRole('button', { name: 'Собеседование' }).getAttribute('aria-disabled')).toBeNull();
  });

  it('"Отменить изменения" and "Новый сценарий" leave the template without saving', async () => {
    const { creator } = renderBoth();
    for (const leave of ['Отменить изменения', 'Новый сценарий']) {
      fireEvent.click(await screen.findByRole('button', { name: 'Собеседование' }));
      expect(within(section('Дополнительные поля')).getAllByTestId('field-row')).toHaveLength(1);
      fireEvent.click(leave === 'Новый сценарий' ? screen.getByRole('button', { name: leave }) : action(leave));
      expect(heading('Создание нового сценария')).toBeTruthy();
      expect(within(section('Дополнительные поля')).queryAllByTestId('field-row')).toHaveLength(0);
      expect(localStorage.getItem('selectedTemplate')).toBeNull();
    }
    expect(changes()).toEqual([]);
    expect(creator.getShouldRefreshTemplates()).toBe(false);
  });

  it('deleting asks first; "Удалить" deletes, clears the editor and reloads the list', async () => {
    renderBoth();
    fireEvent.click(await screen.findByRole('button', { name: 'Собеседование' }));
    const deleteSales = screen.getByRole('button', { name: 'Удалить «Продажи»' });

    fireEvent.click(deleteSales);
    const dialog = screen.getByRole('dialog', { name: 'Подтверждение удаления' });
    expect(within(dialog).getByText('Вы уверены, что хотите удалить этот шаблон?')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Отмена' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(changes()).toEqual([]);

    ownTemplates = [interview];
    fireEvent.click(deleteSales);
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Удалить' }));
    await waitFor(() => expect(changes()).toEqual([{ method: 'DELETE', path: '/script/43', body: undefined }]));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Продажи' })).toBeNull());
    expect(heading('Создание нового сценария')).toBeTruthy();
    expect(within(section('Дополнительные поля')).queryAllByTestId('field-row')).toHaveLength(0);
  });

  it('a failed deletion leaves the list as it was', async () => {
    failing.add('DELETE /script/43');
    renderBoth();
    fireEvent.click(await screen.findByRole('button', { name: 'Удалить «Продажи»' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Удалить' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Error deleting the template:', expect.anything()));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByRole('button', { name: 'Продажи' })).toBeTruthy();
  });

  it.each<[string, () => void]>([
    ['no own templates', () => (ownTemplates = [])],
    ['the list fails to load', () => failing.add('GET /user/7/script')],
  ])('%s: the empty text', async (_title, arrange) => {
    arrange();
    setup(<OwnTemplatesPanel />);
    expect(await screen.findByText('Собственные сценарии не созданы')).toBeTruthy();
  });

  it('a save signalled elsewhere reloads the list once and clears the signal', async () => {
    const { creator } = setup(<OwnTemplatesPanel />);
    await screen.findByRole('button', { name: 'Продажи' });
    ownTemplates = [sales];
    act(() => creator.setTemplateRefreshNeeded());
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Собеседование' })).toBeNull());
    expect(userListLoads()).toBe(2);
    expect(creator.getShouldRefreshTemplates()).toBe(false);
  });
});
