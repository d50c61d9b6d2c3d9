import { describe, expect, it } from 'vitest';
import type { Template } from '../templates/types';
import { TemplateCreatorStore } from './TemplateCreatorStore';

const mic = { type: 'microphone', name: 'Я' };
const host = { type: 'speaker', name: 'Ведущий' };

function own(extra: Partial<Template> = {}): Template {
  return {
    id: 5,
    code: 'own-5',
    title: 'Собеседование',
    description: 'Описание',
    system: 'Ты помощник {company}',
    template: 'Фразы: {message}',
    roles: { me: mic, host },
    fields: { company: { fieldKey: 'company', title: 'Компания', type: 'text', displayType: 'basic', defaultValue: null } },
    isCustom: true,
    ...extra,
  };
}

describe('TemplateCreatorStore roles', () => {
  it.each<[string, (s: TemplateCreatorStore) => void, Record<string, unknown>]>([
    ['add', (s) => s.addRole('host', host), { me: mic, host }],
    ['add with an existing key replaces that role', (s) => s.addRole('me', host), { me: host }],
    ['update changes an existing role', (s) => s.updateRole('me', { ...mic, name: 'Кандидат' }), { me: { ...mic, name: 'Кандидат' } }],
    ['update of an unknown key adds nothing', (s) => s.updateRole('ghost', host), { me: mic }],
    ['remove', (s) => s.removeRole('me'), {}],
    ['remove of an unknown key changes nothing', (s) => s.removeRole('ghost'), { me: mic }],
  ])('%s', (_title, change, expected) => {
    const store = new TemplateCreatorStore();
    store.setRoles({ me: mic });
    change(store);
    expect(store.getTemplateRoles()).toEqual(expected);
    expect(store.hasRoles()).toBe(Object.keys(expected).length > 0);
  });

  it('starts without roles; a reset leaves the one default role and an empty new template', () => {
    const store = new TemplateCreatorStore();
    expect(store.hasRoles()).toBe(false);
    store.openTemplate(own());
    store.setTemplateRefreshNeeded();
    store.resetStore();
    expect(store.getTemplateRoles()).toEqual({ microphone: { type: 'microphone', name: 'Пользователь' } });
    expect([store.getTemplateId(), store.getTemplateTitle(), store.getTemplateText(), store.getIsEditMode()]).toEqual(['', '', '{message}', false]);
    expect([store.getTemplateFields(), store.getMCPServers(), store.getCurrentlyOpenTemplateId()]).toEqual([[], {}, null]);
    // A pending reload of the template lists survives the reset.
    expect(store.getShouldRefreshTemplates()).toBe(true);
  });
});

describe('TemplateCreatorStore field names follow the rows', () => {
  it.each<[string, Array<[string, string] | ['remove', string]>, string[]]>([
    ['a first name is appended', [['', 'a'], ['', 'b']], ['a', 'b']],
    ['typing extends the same entry', [['', 'c'], ['c', 'co'], ['co', 'com']], ['com']],
    ['a rename keeps the position', [['', 'a'], ['', 'b'], ['a', 'x']], ['x', 'b']],
    ['an emptied name drops the entry; typing again appends', [['', 'a'], ['', 'b'], ['a', ''], ['', 'a']], ['b', 'a']],
    ['a removed row drops its name', [['', 'a'], ['', 'b'], ['remove', 'a']], ['b']],
    ['removing a row without a name changes nothing', [['', 'a'], ['remove', '']], ['a']],
  ])('%s', (_title, steps, expected) => {
    const store = new TemplateCreatorStore();
    for (const [first, second] of steps) {
      if (first === 'remove') store.removeField(second);
      else store.renameField(first, second);
    }
    expect(store.getTemplateFields()).toEqual(expected);
  });
});

describe('TemplateCreatorStore.openTemplate', () => {
  it('enters edit mode and copies the template; the open one is not reopened', () => {
    const store = new TemplateCreatorStore();
    store.setTitle('unsaved');
    expect(store.openTemplate(own())).toBe(true);
    expect({
      id: store.getTemplateId(),
      code: store.getTemplateCode(),
      title: store.getTemplateTitle(),
      description: store.getTemplateDescription(),
      system: store.getTemplateSystem(),
      text: store.getTemplateText(),
      roles: store.getTemplateRoles(),
      fields: store.getTemplateFields(),
      edit: store.getIsEditMode(),
      open: store.getCurrentlyOpenTemplateId(),
    }).toEqual({
      id: '5',
      code: 'own-5',
      title: 'Собеседование',
      description: 'Описание',
      system: 'Ты помощник {company}',
      text: 'Фразы: {message}',
      roles: { me: mic, host },
      fields: ['company'],
      edit: true,
      open: 5,
    });

    store.setTitle('edited');
    expect(store.openTemplate(own())).toBe(false);
    expect(store.getTemplateTitle()).toBe('edited');
  });

  it('an empty user-prompt text leaves the default', () => {
    const store = new TemplateCreatorStore();
    store.openTemplate(own({ template: '' }));
    expect(store.getTemplateText()).toBe('{message}');
  });
});
