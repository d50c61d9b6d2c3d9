import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { createContainer } from '../../di/container';
import { TYPES } from '../../di/types';
import type { ModelOffer } from '../../local/protocol';
import type { CustomLlmStore } from '../../stores/CustomLlmStore';
import type { DialogStore } from '../../stores/DialogStore';
import type { RecognitionStatusStore } from '../../stores/RecognitionStatusStore';
import { FakeLocalServer, interview } from '../../test/conversationRig';
import { renderWithContainer } from '../../test/render';
import { RoleStatusChips } from './RoleStatusChips';
import { SpeechModelSection } from './SpeechModelSection';

const offer: ModelOffer = {
  name: 'ru-small',
  title: 'Русская речь',
  language: 'ru',
  size: 24_110_855,
  sha256: 'x',
  origin: 'o',
  licence: 'l',
  url: '/api/v1/models/ru-small.tar.bz2',
  source: 'service',
};

let local: FakeLocalServer;

function setup(ui: React.ReactElement) {
  const container = createContainer();
  container.rebind(TYPES.LocalServerService).toConstantValue(local);
  renderWithContainer(ui, container);
  return container;
}

const settle = () => act(async () => {});
const report = (state: 'downloading' | 'unpacking' | 'cancelled' | 'done', received: number, secondsLeft: number | null = null) =>
  act(() => local.downloadReport({ kind: 'progress', name: 'ru-small', state, received, total: offer.size, bytesPerSecond: 1e6, secondsLeft }));

beforeEach(() => {
  for (const method of ['log', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
  local = new FakeLocalServer();
  local.models = { installed: [], available: [offer], download: null };
});

describe('the start screen section of the speech model', () => {
  it('offers, downloads with progress, cancels, fails with a retry, and ends installed', async () => {
    const container = setup(<SpeechModelSection />);
    const custom = container.get<CustomLlmStore>(TYPES.CustomLlmStore);
    await settle();
    expect(local.modelsList).not.toHaveBeenCalled();
    expect(screen.queryByTestId('speech-model')).toBeNull();

    // The switch turns on: the list is asked for.
    act(() => custom.setEnabled(true));
    await settle();
    expect(local.modelsList).toHaveBeenCalledTimes(1);
    screen.getByText('Модель распознавания речи не установлена');
    fireEvent.click(screen.getByRole('button', { name: 'Скачать модель распознавания (23 МБ)' }));
    await settle();
    expect(local.log).toContain('models.download ru-small');

    report('downloading', Math.round(offer.size * 0.42), 12);
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('42');
    screen.getByText('42 %');
    screen.getByText('осталось 0:12');
    report('downloading', Math.round(offer.size * 0.5));
    screen.getByText('осталось …');
    report('unpacking', offer.size);
    screen.getByText('Распаковка…');
    expect(screen.queryByText('50 %')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Отменить' }));
    await settle();
    expect(local.log.at(-1)).toBe('models.cancel_download ru-small');
    report('cancelled', offer.size);
    fireEvent.click(screen.getByRole('button', { name: 'Скачать модель распознавания (23 МБ)' }));
    await settle();

    act(() => local.downloadReport({ kind: 'failed', name: 'ru-small', reason: 'Скачанный файл повреждён (контрольная сумма не совпала)' }));
    screen.getByText('Скачанный файл повреждён (контрольная сумма не совпала)');
    expect(screen.queryByRole('progressbar')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    await settle();
    expect(local.log.filter((line) => line === 'models.download ru-small')).toHaveLength(3);

    local.models = { installed: [offer], available: [], download: null };
    report('done', offer.size);
    await settle();
    screen.getByText('Модель распознавания установлена');
    expect(screen.queryByRole('button', { name: /Скачать модель распознавания/ })).toBeNull();
    expect(screen.queryByText('Модель распознавания речи не установлена')).toBeNull();
  });

  it('with no offer says why and asks again on refresh; with a model installed shows nothing', async () => {
    local.models = { installed: [], available: [], download: null };
    localStorage.setItem('customLlmEnabled', 'true');
    setup(<SpeechModelSection />);
    await settle();
    screen.getByText('Модель распознавания недоступна для загрузки: нет связи с сервером моделей');

    local.models = { installed: [offer], available: [], download: null };
    fireEvent.click(screen.getByRole('button', { name: 'Обновить' }));
    await settle();
    expect(local.modelsList).toHaveBeenCalledTimes(2);
    expect(screen.queryByTestId('speech-model')).toBeNull();
  });
});

describe('the conversation header chips of the roles', () => {
  it('a failed role turns red, and its reason shows on a click; a recovery turns it back', async () => {
    const container = setup(<RoleStatusChips />);
    const dialog = container.get<DialogStore>(TYPES.DialogStore);
    act(() => {
      dialog.setCurrentTemplate(interview);
      dialog.setRoleAudioSessionID('speaker', 'rec-loop-1');
      dialog.setRoleAudioSessionID('microphone', 'rec-mic-1');
    });
    // The recognition service listens to the local service's reports from its creation.
    container.get(TYPES.RecognitionService);
    const chips = () => screen.getAllByTestId('role-status').map((chip) => [chip.textContent, chip.getAttribute('data-state')]);
    expect(chips()).toEqual([
      ['Собеседник', 'working'],
      ['Я', 'working'],
    ]);

    const reason = 'На сервере не установлена модель распознавания речи: kelvoran-service model install';
    act(() => local.health({ state: 'failed', sessionId: 'rec-mic-1', reason }));
    expect(chips()).toEqual([
      ['Собеседник', 'working'],
      ['Я', 'failed'],
    ]);
    const failed = screen.getAllByTestId('role-status')[1]!;
    fireEvent.click(failed);
    const popover = await screen.findByRole('presentation');
    within(popover).getByText('Распознавание «Я» не работает');
    within(popover).getByText(reason);

    act(() => local.health({ state: 'working', sessionId: 'rec-mic-1' }));
    expect(chips()[1]).toEqual(['Я', 'working']);
  });

  it('each role has a meter of its level; a silent role gets its hint until it is heard, a failed one only its red chip', () => {
    const container = setup(<RoleStatusChips />);
    const dialog = container.get<DialogStore>(TYPES.DialogStore);
    const status = container.get<RecognitionStatusStore>(TYPES.RecognitionStatusStore);
    act(() => dialog.setCurrentTemplate(interview));
    expect(screen.queryByTestId('level-speaker')).toBeNull();
    const meters = () => ['speaker', 'microphone'].map((key) => [screen.getByTestId(`level-${key}`).getAttribute('aria-valuenow'), getComputedStyle(screen.getByTestId(`level-${key}`).firstChild as HTMLElement).width]);
    const hint = () => screen.queryByTestId('silence-hint')?.textContent ?? null;

    act(() => {
      status.setLevel('speaker', -12.6, 0);
      status.setLevel('microphone', -75, 0);
    });
    expect(meters()).toEqual([['-13', '79%'], ['-75', '0%']]);
    expect(hint()).toBeNull();
    act(() => {
      status.setLevel('speaker', 3, 30_000);
      status.setLevel('microphone', -80, 30_000);
    });
    expect(meters()).toEqual([['3', '100%'], ['-80', '0%']]);
    expect(hint()).toBe('Не слышно микрофона — проверьте устройство ввода');
    act(() => {
      status.setLevel('speaker', -90, 60_000);
      status.setLevel('microphone', -30, 60_000);
    });
    expect(hint()).toBeNull();
    act(() => status.setLevel('speaker', -90, 90_000));
    expect(hint()).toBe('Не слышно собеседника — проверьте устройство вывода');
    act(() => status.markFailed('speaker', 'Устройство отключено'));
    expect(hint()).toBeNull();
  });
});
