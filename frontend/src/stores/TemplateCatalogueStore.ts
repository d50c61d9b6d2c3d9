import { inject, injectable } from 'inversify';
import { action, observableRef, computed, makeObservable, observable, reaction, runInAction } from 'mobx';
import { TYPES } from '../di/types';
import type { TemplateService } from '../services/TemplateService';
import { CatalogueCache, catalogueList, SEARCH_DEBOUNCE_MS } from '../templates/catalogue';
import type { Template } from '../templates/types';
import { BaseStore } from './BaseStore';
import type { DialogStore } from './DialogStore';
import type { TemplateCreatorStore } from './TemplateCreatorStore';

/**
 * The templates panel's catalogue: the start-up list, the user's own
 * templates and the server's answer to the search text and "Мои". The plain
 * server list is cached for 5 minutes for the page's lifetime; a search goes
 * out 300 ms after the last change; an answer for an older search, or one
 * that arrives after the panel closed, is dropped.
 */
@injectable()
export class TemplateCatalogueStore extends BaseStore {
  query = '';
  own = false;
  server: Template[] = [];
  user: Template[] = [];
  private readonly cache = new CatalogueCache();
  /** Counts openings and closings: an answer for an earlier one is dropped. */
  private generation = 0;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private stopRefresh: (() => void) | null = null;

  constructor(
    @inject(TYPES.TemplateService) private readonly templates: TemplateService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.TemplateCreatorStore) private readonly creator: TemplateCreatorStore,
  ) {
    super();
    // Not loaded yet: the panel shows its placeholder until it is.
    this.isFetching = true;
    makeObservable(this, {
      query: observable,
      own: observable,
      server: observableRef,
      user: observableRef,
      list: computed,
      open: action,
      close: action,
      setQuery: action,
      setOwn: action,
    });
  }

  /** What the panel lists now. */
  get list(): Template[] {
    return catalogueList(this.own, this.query, this.server, this.dialog.templates, this.user);
  }

  /**
   * The panel is shown: no search, the user's templates and then the plain
   * server list are loaded (`isFetching` until both are in), and a save or
   * deletion in the editor reloads both past the cache.
   */
  open(): void {
    this.close();
    const generation = this.generation;
    void (async () => {
      await this.loadUser(generation);
      await this.loadServer('', false, generation);
      if (generation === this.generation) this.setFetching(false);
    })();
    this.stopRefresh = reaction(
      () => this.creator.getShouldRefreshTemplates(),
      (refresh) => {
        if (!refresh) return;
        void (async () => {
          await this.loadUser(generation);
          await this.loadServer(this.query, this.own, generation, true);
          this.creator.setTemplateRefreshNeeded(false);
        })();
      },
      { fireImmediately: true },
    );
  }

  /**
   * The panel is gone: a pending search is dropped, late answers are
   * ignored, and the next opening starts without a search, loading.
   */
  close(): void {
    this.generation += 1;
    clearTimeout(this.searchTimer);
    this.searchTimer = undefined;
    this.stopRefresh?.();
    this.stopRefresh = null;
    this.query = '';
    this.own = false;
    this.server = [];
    this.user = [];
    this.isFetching = true;
  }

  setQuery(query: string): void {
    if (query === this.query) return;
    this.query = query;
    this.searchLater();
  }

  setOwn(own: boolean): void {
    if (own === this.own) return;
    this.own = own;
    this.searchLater();
  }

  private searchLater(): void {
    clearTimeout(this.searchTimer);
    const generation = this.generation;
    this.searchTimer = setTimeout(() => {
      this.searchTimer = undefined;
      void this.loadServer(this.query, this.own, generation);
    }, SEARCH_DEBOUNCE_MS);
  }

  private async loadUser(generation: number): Promise<void> {
    try {
      const list = await this.templates.getUserTemplates();
      if (generation !== this.generation) return;
      runInAction(() => {
        this.user = list;
      });
    } catch (err) {
      console.error('Error loading the own templates:', err);
    }
  }

  private async loadServer(query: string, own: boolean, generation: number, fresh = false): Promise<void> {
    try {
      const list = await this.cache.load(query, own, () => this.templates.getServerTemplates(own, query || undefined), fresh);
      // Only the answer to the latest search is shown.
      if (generation !== this.generation || this.query !== query || this.own !== own) return;
      runInAction(() => {
        this.server = list;
      });
    } catch (err) {
      console.error('Error loading the server templates:', err);
    }
  }
}
