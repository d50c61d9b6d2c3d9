import { inject, injectable } from 'inversify';
import { action, makeObservable, observableRef, reaction, runInAction } from 'mobx';
import { TYPES } from '../di/types';
import type { TemplateService } from '../services/TemplateService';
import type { Template } from '../templates/types';
import { BaseStore } from './BaseStore';
import type { TemplateCreatorStore } from './TemplateCreatorStore';

/**
 * "Мои сценарии": the user's own templates, loaded each time the panel is
 * shown and again after the editor saved or deleted one. A list that fails
 * to load reads as empty.
 */
@injectable()
export class OwnTemplatesStore extends BaseStore {
  list: Template[] = [];
  /** Counts openings and closings: an answer for an earlier one is dropped. */
  private generation = 0;
  private stopRefresh: (() => void) | null = null;

  constructor(
    @inject(TYPES.TemplateService) private readonly templates: TemplateService,
    @inject(TYPES.TemplateCreatorStore) private readonly creator: TemplateCreatorStore,
  ) {
    super();
    // Not loaded yet: the panel shows its loading text until it is.
    this.isFetching = true;
    makeObservable(this, { list: observableRef, open: action, close: action });
  }

  /** The panel is shown: the list loads, and reloads (clearing the signal) when the editor signals a change. */
  open(): void {
    this.close();
    void this.load();
    this.stopRefresh = reaction(
      () => this.creator.getShouldRefreshTemplates(),
      (refresh) => {
        if (!refresh) return;
        this.creator.setTemplateRefreshNeeded(false);
        void this.load();
      },
    );
  }

  /** The panel is gone: late answers are ignored, and the next opening starts from an empty list, loading. */
  close(): void {
    this.generation += 1;
    this.stopRefresh?.();
    this.stopRefresh = null;
    this.list = [];
    this.isFetching = true;
  }

  private async load(): Promise<void> {
    const generation = this.generation;
    this.setFetching(true);
    let loaded: Template[] = [];
    try {
      loaded = (await this.templates.getUserTemplates()).map((template) => ({ ...template, isCustom: true }));
    } catch (err) {
      console.error('Error loading the own templates:', err);
    }
    if (generation !== this.generation) return;
    runInAction(() => {
      this.list = loaded;
      this.isFetching = false;
    });
  }
}
