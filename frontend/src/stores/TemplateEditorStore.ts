import { inject, injectable } from 'inversify';
import { makeObservable, observable, runInAction, toJS } from 'mobx';
import { TYPES } from '../di/types';
import type { NotifierService } from '../services/NotifierService';
import { STORAGE_KEYS } from '../services/storageKeys';
import type { StorageService } from '../services/StorageService';
import { templateRefusal, type TemplateService } from '../services/TemplateService';
import type { Template } from '../templates/types';
import { BaseStore } from './BaseStore';
import type { TemplateCreatorStore } from './TemplateCreatorStore';

export const SAVED_TEXT = 'Сценарий успешно сохранён!';
export const UPDATED_TEXT = 'Сценарий успешно обновлен!';
export const REQUIRED_MISSING_TEXT = 'Пожалуйста, заполните все обязательные поля';
export const SAVE_FAILED_TEXT = 'Ошибка при сохранении сценария';

/** What the editor's form hands over for saving: the template body, and whether a required field is empty. */
export interface TemplateSaveRequest {
  template: Template;
  missingRequired: boolean;
}

export type SaveOutcome = 'invalid' | 'saved' | 'failed';

/**
 * The template editor's work with the server and the page's storage: the
 * own template opened for editing (kept as "selectedTemplate", so a reload
 * shows it again), saving, deleting, and the signal that tells the template
 * lists to reload. The form's state is the TemplateCreatorStore.
 */
@injectable()
export class TemplateEditorStore extends BaseStore {
  /** Counts deletions of own templates: the editor view starts over on each. */
  deletions = 0;

  constructor(
    @inject(TYPES.TemplateCreatorStore) private readonly form: TemplateCreatorStore,
    @inject(TYPES.TemplateService) private readonly templates: TemplateService,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
    @inject(TYPES.StorageService) private readonly storage: StorageService,
  ) {
    super();
    makeObservable(this, { deletions: observable });
  }

  /** Opens one of the user's own templates for editing; false when it is the one already open. */
  open(template: Template): boolean {
    if (!this.form.openTemplate(template)) return false;
    this.storage.setSync(STORAGE_KEYS.selectedTemplate, JSON.stringify(toJS(template)));
    return true;
  }

  /** Leaves the template open for editing: the editor goes back to creating. */
  close(): void {
    this.storage.removeSync(STORAGE_KEYS.selectedTemplate);
    this.form.resetStore();
  }

  /** The template kept as open for editing, or null (none, or unreadable). */
  openedTemplate(): Template | null {
    const text = this.storage.getSync(STORAGE_KEYS.selectedTemplate);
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
   * Saves the editor's template: an update when editing, a new template of
   * the user otherwise. Nothing is sent while required fields are missing; a
   * failure keeps the editor as it is. After success the editor is back to
   * creating and the template lists are told to reload.
   */
  async save({ template, missingRequired }: TemplateSaveRequest): Promise<SaveOutcome> {
    if (missingRequired) {
      this.notifier.setErrorMessage(REQUIRED_MISSING_TEXT);
      return 'invalid';
    }
    const editing = this.form.getIsEditMode();
    return this.saving(async () => {
      try {
        if (editing) await this.templates.updateTemplate(template);
        else await this.templates.postUserTemplates(template);
      } catch (err) {
        console.error('Error saving the template:', err);
        // The service's own words when it refuses the template (too many, too large).
        this.notifier.setErrorMessage(templateRefusal(err) ?? SAVE_FAILED_TEXT);
        return 'failed';
      }
      this.notifier.setSuccessMessage(editing ? UPDATED_TEXT : SAVED_TEXT);
      this.close();
      this.form.setTemplateRefreshNeeded();
      return 'saved';
    });
  }

  /**
   * Deletes one of the user's templates; the editor goes back to creating and
   * starts over, and the template lists reload. A failure is logged and
   * changes nothing.
   */
  async deleteOwn(templateId: Template['id']): Promise<boolean> {
    try {
      await this.templates.deleteTemplate(templateId);
    } catch (err) {
      console.error('Error deleting the template:', err);
      return false;
    }
    this.close();
    runInAction(() => {
      this.deletions += 1;
    });
    this.form.setTemplateRefreshNeeded();
    return true;
  }
}
