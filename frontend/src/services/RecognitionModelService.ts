import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { ModelDownloadEvent, ModelsList } from '../local/protocol';
import { isRunning, type RecognitionModelStore } from '../stores/RecognitionModelStore';
import type { LocalServerService } from './LocalServerService';
import { localServiceReason } from './localServiceReason';
import type { NotifierService } from './NotifierService';

/**
 * The on-device speech models through the local service: the list of installed
 * and offered models, and the download of one (started, resumed, cancelled),
 * whose reports keep RecognitionModelStore up to date.
 */
@injectable()
export class RecognitionModelService {
  /** Only the answer of the latest list is kept: an older one may predate an install. */
  private listRequest = 0;

  constructor(
    @inject(TYPES.LocalServerService) private readonly localServer: LocalServerService,
    @inject(TYPES.RecognitionModelStore) private readonly store: RecognitionModelStore,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
  ) {
    this.localServer.onModelDownload((report) => this.onReport(report));
  }

  /**
   * Asks for the list again; null when it could not be had (the reason is in
   * the store). A download that runs without this page hearing of it (the page
   * was reloaded) is taken over, so its reports come here.
   */
  async refresh(): Promise<ModelsList | null> {
    const request = ++this.listRequest;
    this.store.setFetching(true);
    try {
      const list = await this.localServer.modelsList();
      if (request !== this.listRequest) return list;
      const unheard = list.download && isRunning(list.download.state) && !this.store.download ? list.download.name : null;
      this.store.setList(list);
      if (unheard) void this.follow(unheard);
      return list;
    } catch (err) {
      console.error('Could not list speech models:', err);
      if (request === this.listRequest) this.store.setListError(localServiceReason(err));
      return null;
    } finally {
      if (request === this.listRequest) this.store.setFetching(false);
    }
  }

  /** Whether any model is installed; null when the local service cannot tell now. */
  async hasInstalledModel(): Promise<boolean | null> {
    const list = await this.refresh();
    return list ? list.installed.length > 0 : null;
  }

  /** Starts the download of the model (the first offer by default), or resumes it where it stopped. */
  async download(name = this.store.offer?.name): Promise<void> {
    if (!name) return;
    const size = this.store.available.find((model) => model.name === name)?.size ?? 0;
    this.store.beginDownload(name, size);
    await this.follow(name);
  }

  /** Stops the running download; its report "cancelled" brings the offer back. */
  async cancel(): Promise<void> {
    const name = this.store.download?.name;
    if (!name || this.store.cancelling) return;
    this.store.setCancelling(true);
    try {
      await this.localServer.modelsCancelDownload(name);
    } catch (err) {
      console.error(`Could not cancel the download of model "${name}":`, err);
      this.store.setCancelling(false);
      this.notifier.setErrorMessage(`Не удалось отменить загрузку модели: ${localServiceReason(err)}`);
    }
  }

  /** Asks for the download; for one that already runs this only makes us its receiver. */
  private async follow(name: string): Promise<void> {
    try {
      await this.localServer.modelsDownload(name);
    } catch (err) {
      console.error(`Could not download model "${name}":`, err);
      this.store.applyReport({ kind: 'failed', name, reason: localServiceReason(err) });
    }
  }

  private onReport(report: ModelDownloadEvent): void {
    this.store.applyReport(report);
    if (report.kind === 'progress' && report.state === 'done') void this.refresh();
  }
}
