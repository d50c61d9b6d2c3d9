import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { createContainer } from '../../di/container';
import { TYPES } from '../../di/types';
import type { AssistantService } from '../../services/AssistantService';
import type { HotkeyService } from '../../services/HotkeyService';
import type { AssistantMessagesStore } from '../../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore } from '../../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../../stores/DialogStore';
import { interview } from '../../test/conversationRig';
import { installFakeNative } from '../../test/fakeNative';
import { renderWithContainer } from '../../test/render';
import { ConversationScreen } from './ConversationScreen';

// The conversation screen over the real stores; what reaches the model is caught at sendScriptToAssistant.

let started: HotkeyService[] = [];

async function setup() {
  const container = createContainer();
  const hotkeys = container.get<HotkeyService>(TYPES.HotkeyService);
  started.push(hotkeys);
  await hotkeys.ready;
  container.get<DialogStore>(TYPES.DialogStore).setCurrentTemplate(interview);
  const sent: Array<Array<[string, string]>> = [];
  vi.spyOn(container.get<AssistantService>(TYPES.AssistantService), 'sendScriptToAssistant').mockImplementation(async (phrases) => {
    sent.push(phrases.map((p) => [p.role, p.message]));
  });
  renderWithContainer(<ConversationScreen />, container);
  return {
    sent,
    transcript: container.get<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore),
    answers: container.get<AssistantMessagesStore>(TYPES.AssistantMessagesStore),
  };
}

beforeEach(() => {
  Element.prototype.scrollTo = () => {};
  installFakeNative().settingsFile({ baseDomain: 'example.org', scheme: 'https' }).handle('main.App.UpdateHotkeys', () => undefined);
  for (const method of ['log', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
});

afterEach(() => {
  for (const hotkeys of started) hotkeys.destroy();
  started = [];
  vi.restoreAllMocks();
  delete (Element.prototype as Partial<Element>).scrollTo;
});

describe('Conversation screen: an echo of the other side in the transcript', () => {
  it('is marked and left out by the send button; "Отправить всё равно" sends it alone', async () => {
    const { sent, transcript } = await setup();
    act(() => {
      transcript.addMessage({ id: 's1', role: 'speaker', message: 'Расскажите о своём последнем проекте', edit: false });
      transcript.addMessage({ id: 'm1', role: 'microphone', message: 'расскажите о своём последнем проекте', edit: false, echo: true });
    });
    const rows = () => screen.queryAllByTestId('transcript-row').map((row) => [row.getAttribute('data-echo'), within(row).queryByTestId('echo-label')?.textContent ?? null]);
    expect(rows()).toEqual([['false', null], ['true', 'эхо собеседника']]);

    const send = screen.getByRole('button', { name: 'Отправить' }) as HTMLButtonElement;
    fireEvent.click(send);
    expect(sent).toEqual([[['speaker', 'Расскажите о своём последнем проекте']]]);
    expect(rows()).toEqual([['true', 'эхо собеседника']]);
    expect(send.disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Отправить всё равно' }));
    expect(sent[1]).toEqual([['microphone', 'расскажите о своём последнем проекте']]);
    expect(rows()).toEqual([]);
  });
});

describe('Conversation screen: an answer', () => {
  it('shows the time from the end of the phrase to its first words once they came', async () => {
    const { answers } = await setup();
    act(() => {
      answers.createEmptyResponse('a1', 10_000);
      answers.createEmptyResponse('a2', 10_000);
      answers.receiveText('a1', 'Первые слова', 10_520);
      answers.receiveText('a1', 'Первые слова ответа', 11_400);
    });
    const [first, second] = screen.getAllByTestId('answer');
    expect(within(first!).getByTestId('answer-latency').textContent).toBe('0,52 с');
    expect(within(second!).queryByTestId('answer-latency')).toBeNull();
    act(() => answers.receiveText('a2', 'Ответ', 22_345));
    expect(within(second!).getByTestId('answer-latency').textContent).toBe('12,35 с');
  });
});
