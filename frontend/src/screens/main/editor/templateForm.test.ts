import { beforeEach, describe, expect, it } from 'vitest';
import type { NotifierService } from '../../../services/NotifierService';
import { StorageService } from '../../../services/StorageService';
import type { TemplateService } from '../../../services/TemplateService';
import { TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import { TemplateEditorStore } from '../../../stores/TemplateEditorStore';
import {
  buildTemplateBody,
  newFieldRow,
  newRoleFrom,
  previewFieldValues,
  previewSpeakerNames,
  restoreTemplate,
} from './templateForm';
import { fillValid, row } from '../../../test/templateFixtures';

let editor: TemplateEditorStore;
let store: TemplateCreatorStore;

beforeEach(() => {
  store = new TemplateCreatorStore();
  // Only the page's storage is used here: the template open for editing.
  editor = new TemplateEditorStore(store, {} as TemplateService, {} as NotifierService, new StorageService());
});

describe('the saved body', () => {
  it('an emptied field name is not saved', () => {
    fillValid(store);
    store.renameField('', 'a');
    store.renameField('a', '');
    expect(buildTemplateBody(store, [row('', 'A')]).fields).toEqual({});
  });
});

describe('restoring the template open for editing', () => {
  it('nothing stored: a new template gets the default role', () => {
    expect(restoreTemplate(store, editor.openedTemplate())).toBeNull();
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
    const rows = restoreTemplate(store, editor.openedTemplate())!;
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
