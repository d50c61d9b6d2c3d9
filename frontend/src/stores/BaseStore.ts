import { action, makeObservable, observable, runInAction } from 'mobx';

/**
 * What every store with asynchronous work shares: whether it is fetching or
 * saving now. A subclass changes its own state inside `runInAction` after
 * each `await` (or in its own actions), never in a view.
 */
export abstract class BaseStore {
  isFetching = false;
  isSaving = false;

  constructor() {
    makeObservable(this, { isFetching: observable, isSaving: observable, setFetching: action, setSaving: action });
  }

  setFetching(flag: boolean): void {
    this.isFetching = flag;
  }

  setSaving(flag: boolean): void {
    this.isSaving = flag;
  }

  /** Runs `work` with `isSaving` raised; lowered when it settles, whatever the outcome. */
  protected async saving<T>(work: () => Promise<T>): Promise<T> {
    this.setSaving(true);
    try {
      return await work();
    } finally {
      runInAction(() => {
        this.isSaving = false;
      });
    }
  }
}
