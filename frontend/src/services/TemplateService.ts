import { inject, injectable } from 'inversify';
import { toJS } from 'mobx';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';
import type { DialogStore } from '../stores/DialogStore';
import type { Template, TemplateField, TemplateRole } from '../templates/types';
import { HttpError, type HttpService } from './HttpService';

/** The start screen's words when the start-up load of the templates failed. */
export const TEMPLATES_LOAD_FAILED = 'Не удалось загрузить шаблоны. Проверьте подключение и попробуйте снова.';

interface TemplatesReply {
  templates?: Template[];
  /** Where the next page starts; none or null after the last. */
  next?: number | null;
}

/** The service answers a list a page at a time; more pages than this are not asked for. */
const MAX_PAGES = 40;

/**
 * The service's own words for a template it does not take: too many of the
 * user's own (409), or one too large (413). Null for any other failure.
 */
export function templateRefusal(err: unknown): string | null {
  if (!(err instanceof HttpError) || (err.status !== 409 && err.status !== 413)) return null;
  const message = (err.body as { message?: unknown } | undefined)?.message;
  return typeof message === 'string' && message ? message : null;
}

type FieldMap = Record<string, TemplateField>;

const BRACE_PLACEHOLDER = /\{([\s\S]*?)\}/g;
const BRACKET_PLACEHOLDER = /\[\[([\s\S]*?)\]\]/g;

function hasFields(template: Template): template is Template & { fields: FieldMap } {
  return !!template.fields && Object.keys(template.fields).length > 0;
}

/** The roles of a template that only has the older `speaker` / `microphone` names. */
function rolesFromOlderKeys(template: Template): Record<string, TemplateRole> {
  const roles: Record<string, TemplateRole> = {};
  if (template.speaker) roles.speaker = { type: 'speaker', name: template.speaker };
  if (template.microphone) roles.microphone = { type: 'microphone', name: template.microphone };
  return roles;
}

/** Sets each field's `fieldKey` to its key in the map; changes and returns the template. */
export function ensureFieldKeys(template: Template): Template {
  for (const [key, field] of Object.entries(template.fields ?? {})) {
    if (field) field.fieldKey = key;
  }
  return template;
}

/**
 * Templates: the server's and the user's own lists, their loading into the
 * dialog store (started when the service is created, after sign-in), and the
 * substitution of custom field values into a template's texts.
 */
@injectable()
export class TemplateService {
  /** Settles when the start-up load has finished, whatever its outcome. */
  readonly loaded: Promise<void>;

  constructor(
    @inject(TYPES.HttpService) private readonly http: HttpService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.AppStore) private readonly appStore: AppStore,
  ) {
    this.loaded = this.loadTemplates();
  }

  /** GET /script: the public list, or the user's own with `own`; `q` only with a query. */
  async getServerTemplates(own = false, query?: string): Promise<Template[]> {
    let path = `/script?own=${own ? 'true' : 'false'}`;
    if (query) path += `&q=${encodeURIComponent(query)}`;
    return this.allPages(path);
  }

  /** Every page of a list, following the service's "next" from the first page on. */
  private async allPages(path: string): Promise<Template[]> {
    const list: Template[] = [];
    let offset = 0;
    for (let page = 0; page < MAX_PAGES; page++) {
      const sep = path.includes('?') ? '&' : '?';
      const reply = await this.http.get<TemplatesReply | null>(offset === 0 ? path : `${path}${sep}offset=${offset}`);
      list.push(...(reply?.templates ?? []));
      const next = reply?.next;
      if (typeof next !== 'number' || next <= offset) break;
      offset = next;
    }
    return list;
  }

  /** The signed-in user's own templates; roles are built from the older keys where missing. */
  async getUserTemplates(): Promise<Template[]> {
    const userId = this.appStore.userData?.id;
    if (userId === undefined) throw new Error('No signed-in user');
    const list = await this.allPages(`/user/${userId}/script`);
    for (const template of list) {
      if (!template.roles || Object.keys(template.roles).length === 0) template.roles = rolesFromOlderKeys(template);
    }
    return list;
  }

  async postUserTemplates(template: Template): Promise<void> {
    const userId = this.appStore.userData?.id;
    if (userId === undefined) throw new Error('No signed-in user');
    await this.http.post(`/user/${userId}/script`, template);
  }

  async updateTemplate(template: Template): Promise<void> {
    await this.http.put(`/script/${template.id}`, template);
  }

  async deleteTemplate(id: Template['id']): Promise<void> {
    await this.http.delete(`/script/${id}`);
  }

  /**
   * The start-up load: the public list with roles and field keys set, handed
   * to the dialog store (which selects the first). On failure nothing is
   * offered, and the start screen says so and offers to try again (this same
   * call).
   */
  async loadTemplates(): Promise<void> {
    let list: Template[];
    this.appStore.setTemplateLoadError('');
    try {
      list = await this.getServerTemplates(false);
    } catch (err) {
      console.error('Error loading the server templates:', err);
      // Still not loaded (isLoadingTemplate stays up); the error says why.
      this.appStore.setTemplateLoadError(TEMPLATES_LOAD_FAILED);
      return;
    }
    for (const template of list) {
      if (!template.roles) template.roles = rolesFromOlderKeys(template);
      ensureFieldKeys(template);
    }
    this.dialog.setTemplates(list);
    this.appStore.setIsLoadingTemplate(false);
  }

  /** Sets each field's `fieldKey` to its key in the map; changes and returns the template. */
  ensureFieldKeys(template: Template): Template {
    return ensureFieldKeys(template);
  }

  /**
   * Replaces brace placeholders, then double-bracket ones of the result. A
   * typed non-empty value wins; then the field's values (see below); a key
   * that is neither typed nor a field stays as written, so "{message}" survives.
   */
  replacePlaceholders(text: string, fields: FieldMap | undefined, display: boolean): string {
    const substitute = (placeholder: string, key: string): string => {
      const typed = this.dialog.getCustomFieldData(key);
      if (typed) return typed;
      if (!fields || !Object.hasOwn(fields, key)) return placeholder;
      const field = fields[key];
      if (display && field?.displayValue != null) return field.displayValue;
      if (field?.defaultValue != null) return field.defaultValue;
      if (display && field?.title) return `[${field.title}]`;
      return '';
    };
    return (text ?? '').replace(BRACE_PLACEHOLDER, substitute).replace(BRACKET_PLACEHOLDER, substitute);
  }

  /**
   * Live substitution, on each edit of a field value: the selected template's
   * texts are recomputed from their loaded form and stored in its working copy.
   */
  processTemplateFields(template: Template, fields: FieldMap | undefined = template.fields): void {
    if (!hasFields(template)) return;
    const system = this.replacePlaceholders(this.dialog.getCurrentTemplateInitialSystem(), fields, false);
    const prompt = this.replacePlaceholders(this.dialog.getCurrentTemplateInitialTemplate(), fields, false);
    this.dialog.setCurrentTemplateTexts(system, prompt);
  }

  /**
   * Send-time substitution into a copy: every field with a stored value (empty
   * included) shows that value; the others show their default, or their title
   * in brackets. A template without fields comes back unchanged.
   */
  processTemplateForCustomFields(template: Template): Template {
    if (!hasFields(template)) return template;
    const copy = ensureFieldKeys(structuredClone(toJS(template)));
    const fields: FieldMap = {};
    for (const [key, field] of Object.entries(copy.fields ?? {})) {
      const stored = this.dialog.getCustomFieldData(key);
      fields[key] = stored === undefined ? field : { ...field, displayValue: stored, defaultValue: stored };
    }
    copy.system = this.replacePlaceholders(copy.system, fields, true);
    copy.template = this.replacePlaceholders(copy.template, fields, true);
    return copy;
  }

  /** The editor's preview: a copy with the given field values substituted for display. */
  processTemplateForPromptPreview(template: Template, values: FieldMap): Template {
    const copy = structuredClone(toJS(template));
    copy.system = this.replacePlaceholders(copy.system, values, true);
    copy.template = this.replacePlaceholders(copy.template, values, true);
    return copy;
  }
}
