import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecognitionResult } from '../local/protocol';
import { AudioSessionMessagesStore, type TranscriptMessage } from './AudioSessionMessagesStore';
import { DialogStore } from './DialogStore';

type Step = [role: string, texts: { partial?: string; final?: string; refined?: string }] | 'clear';

const result = ({ partial = '', final = '', refined = '' }: { partial?: string; final?: string; refined?: string }): RecognitionResult => ({
  partial: { text: partial },
  final: { text: final },
  finalRefinement: { text: refined },
});

let now: number;
let dialog: DialogStore;
let store: AudioSessionMessagesStore;
let sent: TranscriptMessage[][];

function play(steps: Step[]): void {
  for (const step of steps) {
    if (step === 'clear') store.clearMessages();
    else hand(store.handleRecognitionResult(step[0], result(step[1])));
  }
}

/** What the store hands back for sending, as the services pass it on: nothing when it is empty. */
function hand(due: TranscriptMessage[]): void {
  if (due.length > 0) sent.push(due);
}

const shown = () => store.getMessages().map((m) => [m.role, m.message, !!m.isPartial]);

beforeEach(() => {
  now = 1_700_000_000_000;
  vi.spyOn(Date, 'now').mockImplementation(() => now);
  dialog = new DialogStore();
  dialog.setCurrentTemplate({
    id: 1, code: 'c', title: 't', description: '', system: 's', template: '{message}',
    roles: { a: { type: 'microphone', name: 'A' }, b: { type: 'speaker', name: 'B' } },
  });
  store = new AudioSessionMessagesStore(dialog);
  sent = [];
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('AudioSessionMessagesStore recognition results', () => {
  it.each<{ title: string; steps: Step[]; expected: Array<[string, string, boolean]> }>([
    {
      title: 'partials replace the text; the refined final finishes the same entry',
      steps: [['a', { partial: 'при' }], ['a', { partial: 'привет ми' }], ['a', { refined: 'Привет, мир.' }]],
      expected: [['a', 'Привет, мир.', false]],
    },
    {
      title: 'two roles at once: A began first, so A stays first although B finished first',
      steps: [['a', { partial: 'a1' }], ['b', { partial: 'b1' }], ['b', { refined: 'B.' }], ['a', { refined: 'A.' }]],
      expected: [['a', 'A.', false], ['b', 'B.', false]],
    },
    {
      title: 'a plain final text is ignored',
      steps: [['a', { partial: 'x' }], ['a', { final: 'X' }]],
      expected: [['a', 'x', true]],
    },
    {
      title: 'partial and refined text together only update the partial entry',
      steps: [['a', { partial: 'x' }], ['a', { partial: 'xy', refined: 'XY.' }]],
      expected: [['a', 'xy', true]],
    },
    {
      title: 'a refined final without a partial entry appends a finished phrase',
      steps: [['b', { partial: 'b' }], ['a', { refined: 'A.' }]],
      expected: [['b', 'b', true], ['a', 'A.', false]],
    },
    {
      title: 'cleared mid-phrase: the next partial starts a new entry at the end',
      steps: [['a', { partial: 'a1' }], 'clear', ['b', { refined: 'B.' }], ['a', { partial: 'a1 a2' }]],
      expected: [['b', 'B.', false], ['a', 'a1 a2', true]],
    },
  ])('$title', ({ steps, expected }) => {
    play(steps);
    expect(shown()).toEqual(expected);
  });

  it('ids: "partial_" + role + "_" + ms while recognised, role + "_" + ms when finished, unique within one millisecond', () => {
    play([['a', { partial: 'one' }]]);
    expect(store.getMessages()[0].id).toBe(`partial_a_${now}`);
    play([['a', { refined: 'One.' }], ['a', { refined: 'Two.' }], ['b', { refined: 'Three.' }], ['a', { refined: 'Four.' }]]);
    expect(store.getMessages().map((m) => m.id)).toEqual([`a_${now}`, `a_${now}_2`, `b_${now}`, `a_${now}_3`]);

    store.deleteMessage(`a_${now}`);
    expect(store.getMessages().map((m) => m.message)).toEqual(['Two.', 'Three.', 'Four.']);
  });
});

describe('AudioSessionMessagesStore sending', () => {
  it("auto-send on for A only: A's final sends all of A's finished phrases and removes them; B's stay", () => {
    play([['a', { refined: 'A1.' }], ['b', { refined: 'B1.' }]]);
    expect(sent).toEqual([]);
    dialog.setRoleAutoSendStatus('a', true);
    play([['b', { partial: 'b2' }], ['a', { partial: 'a2' }], ['b', { refined: 'B2.' }]]);
    expect(sent).toEqual([]);
    play([['a', { refined: 'A2.' }]]);
    expect(sent.map((list) => list.map((m) => m.message))).toEqual([['A1.', 'A2.']]);
    expect(shown()).toEqual([['b', 'B1.', false], ['b', 'B2.', false]]);
  });

  it('manual send: finished phrases in order plus the trimmed typed text, then everything is cleared', () => {
    play([['a', { refined: 'A1.' }], ['b', { partial: 'b…' }], ['b', { refined: 'B1.' }], ['a', { partial: 'a…' }]]);
    store.setInputText('  вопрос  ');
    hand(store.takeAll(store.inputText, 'b'));
    expect(sent).toEqual([
      [
        { id: `a_${now}`, role: 'a', message: 'A1.', edit: false, finishedAt: now },
        { id: `b_${now}`, role: 'b', message: 'B1.', edit: false, isPartial: false, endedAt: now, finishedAt: now },
        { id: `b_${now}_2`, role: 'b', message: 'вопрос', edit: false },
      ],
    ]);
    expect(store.getMessages()).toEqual([]);
    expect(store.inputText).toBe('');
  });

  it.each([
    ['typed text only: one phrase of the chosen role', 'текст', [[{ id: `a_1700000000000`, role: 'a', message: 'текст', edit: false }]]],
    ['nothing finished and nothing typed: nothing is sent', '   ', []],
  ])('manual send with an empty transcript, %s', (_title, typed, expected) => {
    hand(store.takeAll(typed, 'a'));
    expect(sent).toEqual(expected);
  });

  it('what is not handed back stays: partials, and finals of a role without auto-send', () => {
    dialog.setRoleAutoSendStatus('b', true);
    expect(store.handleRecognitionResult('a', result({ refined: 'A1.' }))).toEqual([]);
    expect(store.handleRecognitionResult('b', result({ partial: 'b…' }))).toEqual([]);
    expect(store.handleRecognitionResult('a', result({ final: 'A2' }))).toEqual([]);
    expect(shown()).toEqual([['a', 'A1.', false], ['b', 'b…', true]]);
    expect(store.handleRecognitionResult('b', result({ refined: 'B1.' })).map((m) => m.message)).toEqual(['B1.']);
    expect(shown()).toEqual([['a', 'A1.', false]]);
  });

  it('delete all clears the transcript and the input', () => {
    play([['a', { refined: 'A1.' }], ['b', { partial: 'b' }]]);
    store.setInputText('draft');
    store.deleteAll();
    expect(store.getMessages()).toEqual([]);
    expect(store.inputText).toBe('');
  });
});

describe('AudioSessionMessagesStore editing', () => {
  it('saving takes a non-empty text, cancelling keeps the phrase; neither moves it or changes its id', () => {
    play([['a', { refined: 'one' }], ['b', { refined: 'two' }]]);
    const [first] = store.getMessages();
    store.setEdit(first.id);
    expect(store.getMessages()[0].edit).toBe(true);
    store.saveEdit(first.id, '');
    expect(store.getMessages()[0]).toMatchObject({ id: `a_${now}`, message: 'one', edit: false });
    store.setEdit(first.id);
    store.saveEdit(first.id, 'one, edited');
    store.setEdit(first.id);
    store.cancelEdit(first.id);
    expect(store.getMessages().map((m) => [m.id, m.message, m.edit])).toEqual([
      [`a_${now}`, 'one, edited', false],
      [`b_${now}`, 'two', false],
    ]);
  });
});

describe('AudioSessionMessagesStore echo of the other side', () => {
  const question = 'Расскажите, пожалуйста, о своём последнем проекте.';
  beforeEach(() => {
    dialog.setCurrentTemplate({
      id: 2, code: 'c', title: 't', description: '', system: 's', template: '{message}',
      roles: { speaker: { type: 'speaker', name: 'Собеседник' }, microphone: { type: 'microphone', name: 'Я' } },
    });
  });
  const marks = () => store.getMessages().map((m) => [m.role, m.message, !!m.echo]);

  it('is marked, skipped by auto-send and by the send button, and stays until sent anyway', () => {
    dialog.setRoleAutoSendStatus('speaker', true);
    dialog.setRoleAutoSendStatus('microphone', true);
    play([['speaker', { partial: 'расскажите' }], ['speaker', { refined: question }]]);
    now += 400;
    // Auto-sent at once, the loopback phrase is still what the microphone's is checked against.
    play([['microphone', { partial: 'расскажите пожалуйста' }], ['microphone', { refined: 'Расскажите пожалуйста о своём последнем проекте' }]]);
    now += 3000;
    play([['microphone', { refined: 'Я делал систему расчёта зарплат для банка.' }]]);
    expect(sent.map((list) => list.map((m) => m.message))).toEqual([[question], ['Я делал систему расчёта зарплат для банка.']]);
    expect(marks()).toEqual([['microphone', 'Расскажите пожалуйста о своём последнем проекте', true]]);

    expect(store.hasSendable('')).toBe(false);
    expect(store.takeAll('', 'microphone')).toEqual([]);
    store.setInputText('вопрос');
    play([['speaker', { partial: 'а' }]]);
    expect(store.takeAll(store.inputText, 'microphone').map((m) => m.message)).toEqual(['вопрос']);
    expect([marks(), store.inputText]).toEqual([[['microphone', 'Расскажите пожалуйста о своём последнем проекте', true]], '']);

    const [echo] = store.getMessages();
    const phrase = store.takePhrase(echo.id);
    expect(phrase).toMatchObject({ role: 'microphone', message: 'Расскажите пожалуйста о своём последнем проекте' });
    expect(phrase?.echo).toBeUndefined();
    expect(store.getMessages()).toEqual([]);
  });

  it('the end of a conversation forgets the other side: the next one starts without its phrases', () => {
    play([['speaker', { refined: question }]]);
    store.resetStore();
    now += 300;
    play([['microphone', { refined: question }]]);
    expect(marks()).toEqual([['microphone', question, false]]);
  });
});
