import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { createContainer } from '../../di/container';
import { TYPES } from '../../di/types';
import type { AssistantService } from '../../services/AssistantService';
import type { RecognitionService } from '../../services/RecognitionService';
import type { HotkeyService } from '../../services/HotkeyService';
import type { AppStore } from '../../stores/AppStore';
import type { AudioSessionMessagesStore } from '../../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../../stores/DialogStore';
import type { Template } from '../../templates/types';
import { installFakeNative, type FakeNative } from '../../test/fakeNative';
import { renderWithContainer } from '../../test/render';
import { ConversationScreen } from './ConversationScreen';

const template: Template = {
  id: 1,
  code: 'interview',
  title: 'Собеседование',
  description: '',
  system: '',
  template: '{message}',
  roles: {
    speaker: { type: 'speaker', name: 'Собеседник' },
    me: { type: 'microphone', name: 'Я' },
    coach: { type: 'microphone', name: 'Наставник' },
  },
};

function press(...keys: string[]) {
  for (const key of keys) fireEvent.keyDown(document.body, { key });
  for (const key of [...keys].reverse()) fireEvent.keyUp(document.body, { key });
}

let native: FakeNative;
let started: HotkeyService[] = [];

async function setup() {
  const container = createContainer();
  const hotkeys = container.get<HotkeyService>(TYPES.HotkeyService);
  started.push(hotkeys);
  await hotkeys.ready;
  container.get<DialogStore>(TYPES.DialogStore).setCurrentTemplate(template);
  const toggleAll = vi.spyOn(container.get<RecognitionService>(TYPES.RecognitionService), 'toggleAllDevices').mockResolvedValue(true);
  const transcript = container.get<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore);
  // What reaches the assistant, as role and text of each phrase sent.
  const sent: Array<Array<[string, string]>> = [];
  vi.spyOn(container.get<AssistantService>(TYPES.AssistantService), 'sendScriptToAssistant').mockImplementation(async (phrases) => {
    sent.push(phrases.map((p) => [p.role, p.message]));
  });
  const view = renderWithContainer(<ConversationScreen />, container);
  return { transcript, sent, toggleAll, view, container };
}

beforeEach(() => {
  // jsdom lays nothing out and has no element scrolling; the panes' scrolling to the bottom does nothing here.
  Element.prototype.scrollTo = () => {};
  native = installFakeNative()
    .settingsFile({ baseDomain: 'example.org', scheme: 'https' })
    .handle('main.App.UpdateHotkeys', () => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  for (const hotkeys of started) hotkeys.destroy();
  started = [];
  vi.restoreAllMocks();
  delete (Element.prototype as Partial<Element>).scrollTo;
});

describe('Conversation screen hotkeys', () => {
  it.each([
    ['a phrase in the transcript', (t: AudioSessionMessagesStore) => t.addMessage({ id: 'p1', role: 'speaker', message: 'Здравствуйте', edit: false })],
    ['typed text only', (t: AudioSessionMessagesStore) => t.setInputText('вопрос')],
  ])('Ctrl+Shift+Delete with %s clears the transcript and the input', async (_case, fill) => {
    const { transcript } = await setup();
    act(() => fill(transcript));
    act(() => press('Control', 'Shift', 'Delete'));
    expect(transcript.getMessages()).toEqual([]);
    expect(transcript.inputText).toBe('');
    expect(screen.queryAllByTestId('transcript-row')).toHaveLength(0);
  });

  it('with only blanks typed, Ctrl+Shift+Delete and Ctrl+Enter do nothing', async () => {
    const { transcript, sent } = await setup();
    act(() => transcript.setInputText('   '));
    act(() => press('Control', 'Shift', 'Delete'));
    act(() => press('Control', 'Enter'));
    expect(transcript.inputText).toBe('   ');
    expect(sent).toEqual([]);
  });

  it('Ctrl+Enter sends like the send button, with the role chosen in the input', async () => {
    const { transcript, sent } = await setup();
    act(() => {
      transcript.addMessage({ id: 'p1', role: 'speaker', message: 'Расскажите о себе', edit: false });
      transcript.setInputText('вопрос');
    });
    act(() => press('Control', 'Enter'));
    expect(transcript.getMessages()).toEqual([]);
    expect(transcript.inputText).toBe('');

    act(() => transcript.setInputText('вопрос'));
    const roleButton = screen.getByRole('button', { name: 'Нажмите для смены роли' });
    expect(roleButton.textContent).toBe('Я:');
    fireEvent.click(roleButton);
    act(() => press('Control', 'Enter'));
    act(() => transcript.setInputText('вопрос'));
    expect(roleButton.textContent).toBe('Наставник:');
    fireEvent.click(roleButton);
    // The global hotkey of the native layer reaches the same handler.
    act(() => native.event('hotkey_pressed', { action: 'send_message', id: 'send_message' }));
    expect(sent).toEqual([
      [['speaker', 'Расскажите о себе'], ['me', 'вопрос']],
      [['coach', 'вопрос']],
      [['speaker', 'вопрос']],
    ]);
  });

  it('Ctrl+Shift+M toggles all devices, and the handlers go away with the screen', async () => {
    const { toggleAll, sent, transcript, view } = await setup();
    act(() => press('Control', 'Shift', 'm'));
    expect(toggleAll).toHaveBeenCalledTimes(1);

    act(() => transcript.setInputText('вопрос'));
    view.unmount();
    press('Control', 'Shift', 'm');
    press('Control', 'Enter');
    press('Control', 'Shift', 'Delete');
    expect(toggleAll).toHaveBeenCalledTimes(1);
    expect(sent).toEqual([]);
    expect(transcript.inputText).toBe('вопрос');
  });
});

describe('Conversation screen after the service ended the conversation for lack of minutes', () => {
  it('says so, keeps the phrases on screen, and neither Ctrl+Enter nor the send button sends them', async () => {
    const { transcript, sent, container } = await setup();
    const dialog = container.get<DialogStore>(TYPES.DialogStore);
    act(() => {
      transcript.addMessage({ id: 'p1', role: 'speaker', message: 'Расскажите о себе', edit: false });
      dialog.setEndedForLackOfMinutes(true);
    });
    expect(screen.getByTestId('conversation-ended').textContent).toBe('Разговор завершён: закончились минуты');
    act(() => press('Control', 'Enter'));
    fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
    expect(sent).toEqual([]);
    expect(screen.getAllByTestId('transcript-row').map((row) => row.textContent)).toEqual(['Собеседник: Расскажите о себе']);
    expect(container.get<AppStore>(TYPES.AppStore).informer.msg).toBe('Разговор завершён: минуты закончились, отправить сообщение нельзя.');
  });
});
