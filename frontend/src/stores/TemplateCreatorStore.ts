import { injectable } from 'inversify';
import { makeAutoObservable, observableRef, toJS } from 'mobx';
import type { McpServerConfig, Template, TemplateRole } from '../templates/types';

export type RoleMap = Record<string, TemplateRole>;
export type McpServerMap = Record<string, McpServerConfig>;

/** The role every new template starts with. */
export const DEFAULT_ROLE_KEY = 'microphone';
export const DEFAULT_ROLE: TemplateRole = { type: 'microphone', name: 'Пользователь' };

/** The user-prompt text of a new template: the phrases sent, nothing else. */
export const DEFAULT_TEMPLATE_TEXT = '{message}';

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

/**
 * State of the template editor: the template being created or edited, and
 * the signal that tells the template lists to reload after a change.
 * `fields` keeps the custom fields' names, in the order they were first
 * given. The draft that only the editor view reads (its field rows and the
 * MCP text as typed) is kept here too, so that leaving the editor for
 * another panel loses nothing: it goes only with a save, a cancel or the
 * opening of another template.
 */
@injectable()
export class TemplateCreatorStore {
  id = '';
  code = '';
  title = '';
  description = '';
  system = '';
  speaker = '';
  microphone = '';
  roles: RoleMap = {};
  fields: string[] = [];
  publicity = true;
  mcpServers: McpServerMap = {};
  templateText = DEFAULT_TEMPLATE_TEXT;
  currentlyOpenTemplateId: Template['id'] | null = null;
  isEditMode = false;
  shouldRefreshTemplates = false;
  /** The editor's custom field rows. */
  rows: EditorField[] = [];
  /** The MCP JSON as typed (possibly not valid yet); null: the text of `mcpServers`. */
  mcpText: string | null = null;
  /**
   * The id of the template whose form this store holds ("" for a new one),
   * or null when the form has not been filled since the last reset or opening.
   */
  draftOf: string | null = null;

  constructor() {
    makeAutoObservable(
      this,
      { roles: observableRef, fields: observableRef, mcpServers: observableRef, rows: observableRef },
      { autoBind: true },
    );
  }

  getRows(): EditorField[] {
    return this.rows;
  }
  setRows(rows: EditorField[]): void {
    this.rows = rows;
  }
  getMcpText(): string | null {
    return this.mcpText;
  }
  setMcpText(text: string | null): void {
    this.mcpText = text;
  }
  /** Whether the form holds the draft of the template with this id ("" for a new one). */
  holdsDraftOf(id: string): boolean {
    return this.draftOf === id;
  }
  setDraftOf(id: string | null): void {
    this.draftOf = id;
  }

  getTemplateId(): string {
    return this.id;
  }
  setId(value: string): void {
    this.id = value;
  }
  getTemplateCode(): string {
    return this.code;
  }
  setCode(value: string): void {
    this.code = value;
  }
  getTemplateTitle(): string {
    return this.title;
  }
  setTitle(value: string): void {
    this.title = value;
  }
  getTemplateDescription(): string {
    return this.description;
  }
  setDescription(value: string): void {
    this.description = value;
  }
  getTemplateSystem(): string {
    return this.system;
  }
  setSystem(value: string): void {
    this.system = value;
  }
  getTemplateSpeaker(): string {
    return this.speaker;
  }
  setSpeaker(value: string): void {
    this.speaker = value;
  }
  getTemplateMicrophone(): string {
    return this.microphone;
  }
  setMicrophone(value: string): void {
    this.microphone = value;
  }
  getTemplatePublicity(): boolean {
    return this.publicity;
  }
  setPublicity(value: boolean): void {
    this.publicity = value;
  }
  getTemplateText(): string {
    return this.templateText;
  }
  setTemplateText(value: string): void {
    this.templateText = value;
  }
  getMCPServers(): McpServerMap {
    return this.mcpServers;
  }
  setMCPServers(servers: McpServerMap): void {
    this.mcpServers = servers;
  }
  getCurrentlyOpenTemplateId(): Template['id'] | null {
    return this.currentlyOpenTemplateId;
  }
  setCurrentlyOpenTemplateId(id: Template['id'] | null): void {
    this.currentlyOpenTemplateId = id;
  }
  getIsEditMode(): boolean {
    return this.isEditMode;
  }
  setIsEditMode(flag: boolean): void {
    this.isEditMode = flag;
  }

  getTemplateRoles(): RoleMap {
    return this.roles;
  }
  setRoles(roles: RoleMap): void {
    this.roles = { ...roles };
  }
  /** Adds the role, replacing one with the same key. */
  addRole(key: string, role: TemplateRole): void {
    this.roles = { ...this.roles, [key]: { ...role } };
  }
  removeRole(key: string): void {
    if (!Object.hasOwn(this.roles, key)) return;
    const { [key]: _removed, ...rest } = this.roles;
    this.roles = rest;
  }
  /** Changes an existing role; an unknown key is ignored. */
  updateRole(key: string, role: TemplateRole): void {
    if (!Object.hasOwn(this.roles, key)) return;
    this.roles = { ...this.roles, [key]: { ...role } };
  }
  hasRoles(): boolean {
    return Object.keys(this.roles).length > 0;
  }

  /** Names of the custom fields, in the order they were first given. */
  getTemplateFields(): string[] {
    return this.fields;
  }
  setFields(names: string[]): void {
    this.fields = [...names];
  }
  /**
   * Follows a field row's name: a row's first name is appended, a changed
   * name replaces its entry, and an emptied one drops it (typing again
   * appends it anew).
   */
  renameField(previous: string, next: string): void {
    const index = previous ? this.fields.indexOf(previous) : -1;
    if (index < 0) {
      if (next) this.fields = [...this.fields, next];
      return;
    }
    this.fields = next ? this.fields.map((name, i) => (i === index ? next : name)) : this.fields.filter((_, i) => i !== index);
  }
  /** Drops the entry of a removed row. */
  removeField(name: string): void {
    const index = name ? this.fields.indexOf(name) : -1;
    if (index >= 0) this.fields = this.fields.filter((_, i) => i !== index);
  }

  getShouldRefreshTemplates(): boolean {
    return this.shouldRefreshTemplates;
  }
  /** Raised after a template was saved or deleted; the template lists reload and clear it. */
  setTemplateRefreshNeeded(flag = true): void {
    this.shouldRefreshTemplates = flag;
  }

  /**
   * Fills the form from one of the user's own templates, for editing (the
   * TemplateEditorStore keeps it as the template open for editing). Opening
   * the template that is already open does nothing; returns whether it was
   * opened.
   */
  openTemplate(template: Template): boolean {
    if (this.currentlyOpenTemplateId !== null && this.currentlyOpenTemplateId === template.id) return false;
    const plain = toJS(template);
    this.resetStore();
    this.isEditMode = true;
    this.id = String(plain.id);
    this.code = plain.code ?? '';
    this.title = plain.title ?? '';
    this.description = plain.description ?? '';
    this.system = plain.system ?? '';
    this.speaker = plain.speaker ?? '';
    this.microphone = plain.microphone ?? '';
    if (plain.template) this.templateText = plain.template;
    this.roles = structuredClone(plain.roles ?? {});
    this.fields = Object.keys(plain.fields ?? {});
    this.currentlyOpenTemplateId = plain.id;
    return true;
  }

  /** Back to an empty new template with the one default role; the refresh signal is left as it is. */
  resetStore(): void {
    this.id = '';
    this.code = '';
    this.title = '';
    this.description = '';
    this.system = '';
    this.speaker = '';
    this.microphone = '';
    this.roles = { [DEFAULT_ROLE_KEY]: { ...DEFAULT_ROLE } };
    this.fields = [];
    this.publicity = true;
    this.mcpServers = {};
    this.templateText = DEFAULT_TEMPLATE_TEXT;
    this.currentlyOpenTemplateId = null;
    this.isEditMode = false;
    this.rows = [];
    this.mcpText = null;
    this.draftOf = null;
  }
}
