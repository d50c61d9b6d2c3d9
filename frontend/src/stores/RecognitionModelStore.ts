import { injectable } from 'inversify';
import { action, computed, makeObservable, observable, observableRef } from 'mobx';
import type { ModelDownloadEvent, ModelDownloadState, ModelOffer, ModelsList, SpeechModel } from '../local/protocol';
import { BaseStore } from './BaseStore';

/** The stages of a download that is still running. */
export type RunningState = Exclude<ModelDownloadState, 'done' | 'cancelled'>;

/** The download that runs now, as its last report told it. */
export interface DownloadProgress {
  name: string;
  state: RunningState;
  received: number;
  /** Bytes of the whole archive; 0 while not known. */
  total: number;
  bytesPerSecond: number;
  /** Null while not known. */
  secondsLeft: number | null;
}

const RUNNING = new Set<ModelDownloadState>(['downloading', 'verifying', 'unpacking', 'checking']);

export function isRunning(state: ModelDownloadState): state is RunningState {
  return RUNNING.has(state);
}

/**
 * The on-device speech models: which are installed, which can be downloaded,
 * and the download in progress with its last report or its failure. Filled by
 * RecognitionModelService; the start screen draws it.
 */
@injectable()
export class RecognitionModelStore extends BaseStore {
  installed: SpeechModel[] = [];
  /** The service's offers first, then the catalogue's. */
  available: ModelOffer[] = [];
  /** A list has been received at least once. */
  listed = false;
  /** Why the last list could not be had; null after a list arrived. */
  listError: string | null = null;
  download: DownloadProgress | null = null;
  /** The asked cancel has not been confirmed yet. */
  cancelling = false;
  /** The last download's failure, until a new download begins. */
  downloadError: { name: string; reason: string } | null = null;
  /** The model whose download finished while the page runs. */
  installedNow: string | null = null;

  constructor() {
    super();
    makeObservable(this, {
      installed: observableRef,
      available: observableRef,
      listed: observable,
      listError: observable,
      download: observableRef,
      cancelling: observable,
      downloadError: observableRef,
      installedNow: observable,
      hasInstalledModel: computed,
      offer: computed,
      setList: action,
      setListError: action,
      beginDownload: action,
      applyReport: action,
      setCancelling: action,
    });
  }

  get hasInstalledModel(): boolean {
    return this.installed.length > 0;
  }

  /** The model the start screen offers: the first of the list. */
  get offer(): ModelOffer | undefined {
    return this.available[0];
  }

  /**
   * A fresh list. A download the list reports is taken only when none is
   * known here: the reports that arrive meanwhile are newer than the list.
   */
  setList(list: ModelsList): void {
    this.installed = list.installed ?? [];
    this.available = list.available ?? [];
    this.listed = true;
    this.listError = null;
    // A model downloaded here and gone since (removed by hand) is not shown as installed.
    if (this.installedNow && !this.installed.some((model) => model.name === this.installedNow)) this.installedNow = null;
    const running = list.download;
    if (running && isRunning(running.state) && !this.download) {
      this.download = { ...running, state: running.state, bytesPerSecond: 0, secondsLeft: null };
    }
  }

  setListError(reason: string): void {
    this.listError = reason;
  }

  /** The download was asked for: shown as started until its first report. */
  beginDownload(name: string, size: number): void {
    this.downloadError = null;
    this.cancelling = false;
    if (this.download?.name === name) return;
    this.download = { name, state: 'downloading', received: 0, total: size, bytesPerSecond: 0, secondsLeft: null };
  }

  applyReport(report: ModelDownloadEvent): void {
    if (report.kind === 'failed') {
      this.download = null;
      this.cancelling = false;
      this.downloadError = { name: report.name, reason: report.reason };
      return;
    }
    const { name, state, received, total, bytesPerSecond, secondsLeft } = report;
    if (isRunning(state)) {
      this.download = { name, state, received, total, bytesPerSecond, secondsLeft };
      this.downloadError = null;
      return;
    }
    this.download = null;
    this.cancelling = false;
    if (state === 'done') {
      this.installedNow = name;
      this.downloadError = null;
      // Counted as installed at once; the list asked for next confirms it.
      const offer = this.available.find((model) => model.name === name);
      if (offer && !this.installed.some((model) => model.name === name)) {
        const { url: _url, source: _source, ...model } = offer;
        this.installed = [...this.installed, model];
      }
      this.available = this.available.filter((model) => model.name !== name);
    }
  }

  setCancelling(flag: boolean): void {
    this.cancelling = flag;
  }
}
