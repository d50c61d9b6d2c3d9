// The template editor's form rules, without the view and without I/O: field
// rows, filling the form from the template open for editing, required
// fields, the saved body and the preview. Saving, deleting and keeping the
// open template are the TemplateEditorStore's.

import {
  DEFAULT_ROLE,
  DEFAULT_ROLE_KEY,
  type EditorField,
  type FieldRowType,
  type McpServerMap,
  type RoleMap,
  type TemplateCreatorStore,
} from '../../../stores/TemplateCreatorStore';
import type { TemplateSaveRequest } from '../../../stores/TemplateEditorStore';
import type { Template, TemplateField, TemplateRole } from '../../../templates/types';

/** Id used for a template being created; the server assigns the real one. */
export const NEW_TEMPLATE_ID = 100;

export type { EditorField, FieldRowType };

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

/**
 * Fills the store from the template open for editing and returns its field
 * rows; null when there is none (creating). A new template gets the default
 * role when it has none.
 */
export function restoreTemplate(store: TemplateCreatorStore, stored: Template | null): EditorField[] | null {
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

/** What the save button hands to the TemplateEditorStore. */
export function saveRequest(store: TemplateCreatorStore, rows: EditorField[]): TemplateSaveRequest {
  return { template: buildTemplateBody(store, rows), missingRequired: hasMissing(findMissing(store, rows)) };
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
