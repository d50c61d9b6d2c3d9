// The template editor's rules that do not depend on the view: field rows,
// restoring the template open for editing, required fields, the saved body,
// saving and deleting.

import type { NotifierService } from '../../../services/NotifierService';
import { STORAGE_KEYS } from '../../../services/storageKeys';
import type { TemplateService } from '../../../services/TemplateService';
import { DEFAULT_ROLE, DEFAULT_ROLE_KEY, type McpServerMap, type RoleMap, type TemplateCreatorStore } from '../../../stores/TemplateCreatorStore';
import type { Template, TemplateField, TemplateRole } from '../../../templates/types';

/** Raised on `document` after an own template was deleted; `detail.templateId` names it. */
export const TEMPLATE_DELETED_EVENT = 'templateDeleted';

/** Id used for a template being created; the server assigns the real one. */
export const NEW_TEMPLATE_ID = 100;

export const SAVED_TEXT = 'Сценарий успешно сохранён!';
export const UPDATED_TEXT = 'Сценарий успешно обновлен!';
export const REQUIRED_MISSING_TEXT = 'Пожалуйста, заполните все обязательные поля';
export const SAVE_FAILED_TEXT = 'Ошибка при сохранении сценария';

export type FieldRowType = 'basic' | 'multiline';

/** One custom field row of the editor. */
export interface EditorField {
  /** Row id, stable while the row lives. */
  key: string;
  /** The field's key, used as its placeholder in the texts. */
  templateName: string;
  type: FieldRowType;
  title: string;
  defaultValue: string | null;
}

export function newFieldRow(type: FieldRowType): EditorField {
  const random = Math.random().toString(36).slice(2, 9).padEnd(7, '0');
  return { key: `uuid-${Date.now()}-${random}`, templateName: '', type, title: '', defaultValue: null };
}

export function rowsFromFields(fields: Record<string, TemplateField> | undefined): EditorField[] {
  const now = Date.now();
  return Object.entries(fields ?? {}).map(([name, field], index) => ({
    key: `uuid-${index}-${now}`,
    templateName: name,
    type: field?.displayType === 'multiline' ? 'multiline' : 'basic',
    title: field?.title || name,
    defaultValue: field?.defaultValue ?? null,
  }));
}

function readSelectedTemplate(): Template | null {
  const text = localStorage.getItem(STORAGE_KEYS.selectedTemplate);
  if (!text) return null;
  try {
    const parsed = JSON.parse(text) as unknown;
    return typeof parsed === 'object' && parsed !== null ? (parsed as Template) : null;
  } catch (err) {
    console.error('Error reading the template open for editing:', err);
    return null;
  }
}

/**
 * Fills the store from the template stored for editing and returns its field
 * rows; null when no template is stored (creating). A new template gets the
 * default role when it has none.
 */
export function restoreSelectedTemplate(store: TemplateCreatorStore): EditorField[] | null {
  const stored = readSelectedTemplate();
  let rows: EditorField[] | null = null;
  if (stored) {
    store.setIsEditMode(true);
    store.setId(String(stored.id));
    store.setCode(stored.code ?? '');
    store.setTitle(stored.title ?? '');
    store.setDescription(stored.description ?? '');
    store.setSystem(stored.system ?? '');
    if (stored.speaker || stored.microphone) {
      const roles: RoleMap = {};
      if (stored.microphone) roles.microphone = { type: 'microphone', name: stored.microphone };
      if (stored.speaker) roles.speaker = { type: 'speaker', name: stored.speaker };
      store.setMicrophone(stored.microphone ?? '');
      store.setSpeaker(stored.speaker ?? '');
      store.setRoles(roles);
    } else {
      store.setRoles(stored.roles ?? {});
    }
    store.setMCPServers(stored.mcpServers ?? {});
    rows = rowsFromFields(stored.fields);
    // The names follow the rows, also when the page was reloaded with a template open.
    store.setFields(rows.map((row) => row.templateName));
    if (typeof stored.template === 'string') store.setTemplateText(stored.template);
  }
  if (!store.getIsEditMode() && !store.hasRoles()) store.addRole(DEFAULT_ROLE_KEY, DEFAULT_ROLE);
  return rows;
}

/** The MCP JSON the editor starts with: the servers printed with 4-space indentation, or an empty object over three lines. */
export function mcpJsonText(servers: McpServerMap | undefined | null): string {
  if (!servers || Object.keys(servers).length === 0) return '{\n    \n}';
  return JSON.stringify(servers, null, 4);
}

/** A role typed into "Добавить новую роль": key trimmed and lower-cased, name trimmed; null while either is empty. */
export function newRoleFrom(key: string, name: string, type: TemplateRole['type']): [string, TemplateRole] | null {
  const roleKey = key.trim().toLowerCase();
  const roleName = name.trim();
  if (!roleKey || !roleName) return null;
  return [roleKey, { type, name: roleName }];
}

/** What a failed save marks as missing. */
export interface MissingFields {
  title: boolean;
  system: boolean;
  roles: boolean;
  /** Keys of rows without a title. */
  rowTitles: Set<string>;
  /** Keys of rows without a field name. */
  rowNames: Set<string>;
}

export function findMissing(store: TemplateCreatorStore, rows: EditorField[]): MissingFields {
  return {
    title: store.getTemplateTitle().trim() === '',
    system: store.getTemplateSystem().trim() === '',
    roles: !store.hasRoles(),
    rowTitles: new Set(rows.filter((row) => !row.title).map((row) => row.key)),
    rowNames: new Set(rows.filter((row) => !row.templateName).map((row) => row.key)),
  };
}

export function hasMissing(missing: MissingFields): boolean {
  return missing.title || missing.system || missing.roles || missing.rowTitles.size > 0 || missing.rowNames.size > 0;
}

/** The template sent to the server: one field per named entry of the store, described by its row when there is one. */
export function buildTemplateBody(store: TemplateCreatorStore, rows: EditorField[]): Template {
  const fields: Record<string, TemplateField> = {};
  for (const name of store.getTemplateFields()) {
    if (!name) continue;
    const row = rows.find((candidate) => candidate.templateName === name);
    fields[name] = row
      ? { fieldKey: name, title: row.title, type: 'text', displayType: row.type === 'multiline' ? 'multiline' : 'basic', defaultValue: row.defaultValue }
      : { fieldKey: name, title: name, type: 'text', displayType: 'basic', defaultValue: null };
  }
  return {
    id: store.getIsEditMode() ? Number(store.getTemplateId()) : NEW_TEMPLATE_ID,
    code: store.getTemplateCode(),
    title: store.getTemplateTitle(),
    description: store.getTemplateDescription(),
    system: store.getTemplateSystem(),
    publicity: store.getTemplatePublicity(),
    roles: store.getTemplateRoles(),
    fields,
    template: store.getTemplateText(),
    mcpServers: store.getMCPServers(),
  };
}

/** Leaves the template open for editing: the editor goes back to creating. */
export function closeTemplate(store: TemplateCreatorStore): void {
  localStorage.removeItem(STORAGE_KEYS.selectedTemplate);
  store.resetStore();
}

export interface EditorDeps {
  store: TemplateCreatorStore;
  templates: TemplateService;
  notifier: NotifierService;
}

export type SaveOutcome = 'invalid' | 'saved' | 'failed';

/**
 * Saves the editor's template: an update when editing, a new template of
 * the user otherwise. Nothing is sent while required fields are missing; a
 * failure keeps the editor as it is. After success the editor is back to
 * creating and the template lists are told to reload.
 */
export async function saveTemplate({ store, templates, notifier }: EditorDeps, rows: EditorField[]): Promise<SaveOutcome> {
  if (hasMissing(findMissing(store, rows))) {
    notifier.setErrorMessage(REQUIRED_MISSING_TEXT);
    return 'invalid';
  }
  const editing = store.getIsEditMode();
  const body = buildTemplateBody(store, rows);
  try {
    if (editing) await templates.updateTemplate(body);
    else await templates.postUserTemplates(body);
  } catch (err) {
    console.error('Error saving the template:', err);
    notifier.setErrorMessage(SAVE_FAILED_TEXT);
    return 'failed';
  }
  notifier.setSuccessMessage(editing ? UPDATED_TEXT : SAVED_TEXT);
  closeTemplate(store);
  store.setTemplateRefreshNeeded();
  return 'saved';
}

/**
 * Deletes one of the user's templates; the editor goes back to creating, the
 * editor view hears the deletion, and the template lists reload. A failure
 * is logged and changes nothing.
 */
export async function deleteOwnTemplate(
  { store, templates }: Pick<EditorDeps, 'store' | 'templates'>,
  templateId: Template['id'],
): Promise<boolean> {
  try {
    await templates.deleteTemplate(templateId);
  } catch (err) {
    console.error('Error deleting the template:', err);
    return false;
  }
  closeTemplate(store);
  document.dispatchEvent(new CustomEvent(TEMPLATE_DELETED_EVENT, { detail: { templateId } }));
  store.setTemplateRefreshNeeded();
  return true;
}

/** Field values for the preview: each named row's default, or its title in brackets when the default is empty. */
export function previewFieldValues(names: string[], rows: EditorField[]): Record<string, TemplateField> {
  const values: Record<string, TemplateField> = {};
  for (const name of names) {
    const row = rows.find((candidate) => candidate.templateName === name);
    if (!name || !row) continue;
    values[name] = {
      fieldKey: name,
      title: row.title,
      type: 'text',
      displayType: row.type,
      defaultValue: row.defaultValue ? row.defaultValue : `[${row.title}]`,
    };
  }
  return values;
}

/** Names for the preview's two sample lines: the first microphone role's and the first speaker role's. */
export function previewSpeakerNames(roles: RoleMap): [string, string] {
  const all = Object.values(roles);
  return [all.find((role) => role.type === 'microphone')?.name ?? 'Пользователь', all.find((role) => role.type === 'speaker')?.name ?? 'Ассистент'];
}
