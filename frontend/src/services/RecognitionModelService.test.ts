import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModelOffer, ModelsList } from '../local/protocol';
import { AppStore } from '../stores/AppStore';
import { RecognitionModelStore } from '../stores/RecognitionModelStore';
import { FakeLocalServer } from '../test/conversationRig';
import type { LocalServerService } from './LocalServerService';
import { NotifierService } from './NotifierService';
import { RecognitionModelService } from './RecognitionModelService';

const SIZE = 24110855;
const offer: ModelOffer = {
  name: 'ru-small',
  title: 'Русская речь, малая потоковая модель',
  language: 'ru',
  size: SIZE,
  sha256: '6ba68a01ff3c5445aaf2d61e9b97b026f1149dcc9049d11af3f44f55176341d8',
  origin: 'https://example.org/ru-small.tar.bz2',
  licence: 'Apache-2.0',
  url: '/api/v1/models/ru-small.tar.bz2',
  source: 'service',
};
const { url: _url, source: _source, ...installedModel } = offer;
const notInstalled: ModelsList = { installed: [], available: [offer], download: null };
const installed: ModelsList = { installed: [installedModel], available: [], download: null };

let local: FakeLocalServer;
let store: RecognitionModelStore;
let service: RecognitionModelService;
let appStore: AppStore;

const progress = (state: 'downloading' | 'verifying' | 'unpacking' | 'checking' | 'done' | 'cancelled', received: number, secondsLeft: number | null = null) =>
  local.downloadReport({ kind: 'progress', name: 'ru-small', state, received, total: SIZE, bytesPerSecond: 1_000_000, secondsLeft });
/** What the section draws from: the download's stage and bytes, the failure, the offer, what is installed. */
const view = () => ({
  download: store.download && { state: store.download.state, received: store.download.received },
  error: store.downloadError?.reason ?? null,
  offer: store.offer?.name ?? null,
  installed: store.hasInstalledModel,
});

beforeEach(() => {
  for (const method of ['log', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
  local = new FakeLocalServer();
  local.models = notInstalled;
  store = new RecognitionModelStore();
  appStore = new AppStore();
  service = new RecognitionModelService(local as unknown as LocalServerService, store, new NotifierService(appStore));
});

describe('RecognitionModelService download flow', () => {
  it('offer → download with progress through every stage → installed, the offer gone and the list asked again', async () => {
    await service.refresh();
    expect(view()).toEqual({ download: null, error: null, offer: 'ru-small', installed: false });

    await service.download();
    expect(local.log).toEqual(['models.list', 'models.download ru-small']);
    // Shown as started before the first report, with the offer's size.
    expect(view().download).toEqual({ state: 'downloading', received: 0 });
    expect(store.download?.total).toBe(SIZE);

    progress('downloading', 10_000_000, 12);
    expect(store.download).toMatchObject({ state: 'downloading', received: 10_000_000, secondsLeft: 12 });
    for (const stage of ['verifying', 'unpacking', 'checking'] as const) {
      progress(stage, SIZE);
      expect(view().download).toEqual({ state: stage, received: SIZE });
    }

    local.models = installed;
    progress('done', SIZE);
    expect(view()).toEqual({ download: null, error: null, offer: null, installed: true });
    expect(store.installedNow).toBe('ru-small');
    await vi.waitFor(() => expect(local.log.filter((line) => line === 'models.list')).toHaveLength(2));
    expect(view()).toEqual({ download: null, error: null, offer: null, installed: true });

    // Removed by hand since: the next list offers it again.
    local.models = notInstalled;
    await service.refresh();
    expect(view()).toEqual({ download: null, error: null, offer: 'ru-small', installed: false });
    expect(store.installedNow).toBeNull();
  });

  it('cancel → the offer again; downloading again resumes where the native side stopped', async () => {
    await service.refresh();
    await service.download();
    progress('downloading', 5_000_000, 30);
    await service.cancel();
    expect(local.log.at(-1)).toBe('models.cancel_download ru-small');
    expect(store.cancelling).toBe(true);
    progress('cancelled', 5_000_000);
    expect(view()).toEqual({ download: null, error: null, offer: 'ru-small', installed: false });
    expect(store.cancelling).toBe(false);

    await service.download();
    expect(local.log.filter((line) => line === 'models.download ru-small')).toHaveLength(2);
    progress('downloading', 5_100_000, 25);
    expect(view().download).toEqual({ state: 'downloading', received: 5_100_000 });
  });

  it('a cancel the local service refuses keeps the download and says why', async () => {
    await service.refresh();
    await service.download();
    local.cancelReply = () => Object.assign(new Error('request timeout'), { description: 'request timeout' });
    await service.cancel();
    expect(store.cancelling).toBe(false);
    expect(view().download).toEqual({ state: 'downloading', received: 0 });
    expect(appStore.informer).toMatchObject({ show: true, severity: 'error', msg: 'Не удалось отменить загрузку модели: локальная служба не ответила вовремя' });
  });

  const nothing = () => {};
  it.each<[string, () => void, () => void, string]>([
    [
      'a failure report during the download',
      nothing,
      () => local.downloadReport({ kind: 'failed', name: 'ru-small', reason: 'Не удалось скачать модель: connection reset' }),
      'Не удалось скачать модель: connection reset',
    ],
    [
      'the local service refusing the download',
      () => (local.downloadReply = () => Object.assign(new Error('models_download_error'), { description: 'Модель уже загружается' })),
      nothing,
      'Модель уже загружается',
    ],
    [
      'the local service out of reach',
      () => (local.downloadReply = () => Object.assign(new Error('connection_error'), { message: 'connection_error' })),
      nothing,
      'Нет связи с локальной службой Kelvoran — перезапустите программу',
    ],
  ])('error (%s) → the reason, then a retry starts again', async (_title, before, after, reason) => {
    await service.refresh();
    const answer = local.downloadReply;
    before();
    await service.download();
    after();
    expect(view()).toEqual({ download: null, error: reason, offer: 'ru-small', installed: false });

    local.downloadReply = answer;
    await service.download('ru-small');
    expect(view()).toEqual({ download: { state: 'downloading', received: 0 }, error: null, offer: 'ru-small', installed: false });
    progress('downloading', 1000);
    expect(view().download).toEqual({ state: 'downloading', received: 1000 });
  });
});

describe('RecognitionModelService list', () => {
  it('a download running unheard of (the page was reloaded) is shown and followed', async () => {
    local.models = { ...notInstalled, download: { name: 'ru-small', state: 'downloading', received: 7_000_000, total: SIZE } };
    await service.refresh();
    expect(view().download).toEqual({ state: 'downloading', received: 7_000_000 });
    expect(local.log).toEqual(['models.list', 'models.download ru-small']);

    // Once followed, a later list does not ask again.
    await service.refresh();
    expect(local.log).toEqual(['models.list', 'models.download ru-small', 'models.list']);
  });

  it('a list that cannot be had says why; the next one clears it', async () => {
    local.models = Object.assign(new Error('request timeout'), { description: 'request timeout' });
    expect(await service.refresh()).toBeNull();
    expect(store.listError).toBe('локальная служба не ответила вовремя');
    expect(await service.hasInstalledModel()).toBeNull();

    local.models = installed;
    expect(await service.hasInstalledModel()).toBe(true);
    expect(store.listError).toBeNull();
    expect(store.isFetching).toBe(false);
  });

  it('only the latest of overlapping lists is kept', async () => {
    let answerFirst: (list: ModelsList) => void = () => {};
    local.modelsList.mockImplementationOnce(() => new Promise((resolve) => (answerFirst = resolve)));
    const first = service.refresh();
    local.models = installed;
    await service.refresh();
    answerFirst(notInstalled);
    await first;
    expect(store.hasInstalledModel).toBe(true);
    expect(store.isFetching).toBe(false);
  });
});
