import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createContainer } from '../di/container';
import { TYPES } from '../di/types';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { DialogStore } from '../stores/DialogStore';
import type { SettingsStore } from '../stores/SettingsStore';
import type { Template } from '../templates/types';
import { installFakeNative } from '../test/fakeNative';
import type { AssistantService } from './AssistantService';
import type { AuthService } from './AuthService';
import { QUICK_STABLE_MS, type QuickAnswerService } from './QuickAnswerService';
import type { TemplateService } from './TemplateService';

// The quick answer over the real assistant and transcript, with the model
// behind a fake fetch: recognition results and quiet reports as the local
// service sends them, on fake time.

const template: Template = {
  id: 1, code: 'interview', title: 'Интервью', description: '', system: 'Ты помогаешь.', template: '{message}',
  roles: { speaker: { type: 'speaker', name: 'Собеседник' }, microphone: { type: 'microphone', name: 'Я' } },
};

/** The fake model: each request's user message, and whether it was stopped; answers "Ответ N", or holds its stream open. */
class FakeModel {
  readonly requests: Array<{ user: string; aborted: boolean }> = [];
  hold = false;
  private readonly release: Array<() => void> = [];

  fetch = async (_url: string | URL | Request, init?: RequestInit): Promise<Response> => {
    const body = JSON.parse(String(init?.body)) as { messages: Array<{ role: string; content: string }> };
    const request = { user: body.messages.at(-1)!.content, aborted: false };
    this.requests.push(request);
    const n = this.requests.length;
    const enc = new TextEncoder();
    const chunk = (delta: object, finish: string | null = null) =>
      `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    const held = this.hold;
    return new Response(
      new ReadableStream({
        start: async (c) => {
          init?.signal?.addEventListener('abort', () => {
            request.aborted = true;
            c.error(init.signal!.reason);
          });
          c.enqueue(enc.encode(chunk({ content: `Ответ ${n}` })));
          if (held) await new Promise<void>((resolve) => this.release.push(resolve));
          if (request.aborted) return;
          c.enqueue(enc.encode(`${chunk({}, 'stop')}data: [DONE]\n\n`));
          c.close();
        },
      }),
      { status: 200, headers: { 'Content-Type': 'text/event-stream' } },
    );
  };

  finishAll(): void {
    for (const r of this.release.splice(0)) r();
  }
}

let quick: QuickAnswerService;
let chat: AssistantService;
let dialog: DialogStore;
let answers: AssistantMessagesStore;
let settings: SettingsStore;
let model: FakeModel;

beforeEach(async () => {
  installFakeNative().handle('info.AppInfo.AppVersionInfo', () => ({ Version: '1.0.0' })).handle('secrets.SecretStore.Lookup', () => null);
  localStorage.clear();
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{"templates":[]}', { status: 200 })));
  for (const m of ['log', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  const container = createContainer();
  await container.get<TemplateService>(TYPES.TemplateService).loaded;
  await import('../chat/exchange');  // the model SDK, loaded in real time before time is faked
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  dialog = container.get<DialogStore>(TYPES.DialogStore);
  answers = container.get<AssistantMessagesStore>(TYPES.AssistantMessagesStore);
  settings = container.get<SettingsStore>(TYPES.SettingsStore);
  container.get<AuthService>(TYPES.AuthService).accessToken = 'user-token';
  chat = container.get<AssistantService>(TYPES.AssistantService);
  quick = container.get<QuickAnswerService>(TYPES.QuickAnswerService);
  model = new FakeModel();
  chat.modelFetch = model.fetch as typeof fetch;
  dialog.setTemplates([template]);
  dialog.setSessionData({ sessionId: 's1', balance: 60, iamToken: 'iam' });
  dialog.setRoleAutoSendStatus('speaker', true);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const result = (partial: string, final = '') => ({ partial: { text: partial }, final: { text: '' }, finalRefinement: { text: final } });

/** One step of what the local service tells, or what the user does; `wait` lets fake time pass. */
type Step =
  | ['partial', string, string]
  | ['quiet', string, boolean]
  | ['final', string, string]
  | ['wait', number]
  | ['type and send', string]
  | ['auto-send', string]
  | ['quick answer off'];

async function run(steps: Step[]): Promise<void> {
  for (const step of steps) {
    switch (step[0]) {
      case 'partial':
        quick.handleResult(step[1], result(step[2]));
        break;
      case 'quiet':
        quick.noteQuiet(step[1], step[2]);
        break;
      case 'final':
        quick.handleResult(step[1], result('', step[2]));
        break;
      case 'wait':
        await vi.advanceTimersByTimeAsync(step[1]);
        break;
      case 'type and send':
        chat.sendTranscript(step[1], 'microphone');
        break;
      case 'auto-send':
        dialog.setRoleAutoSendStatus(step[1], true);
        break;
      case 'quick answer off':
        settings.setQuickAnswer(false);
        break;
    }
    await vi.advanceTimersByTimeAsync(0);
  }
  model.finishAll();
  await vi.advanceTimersByTimeAsync(50);
}

/** The user messages of the model's history, in order. */
const historyAsked = () => answers.getScriptHistory().filter((m) => m.role === 'user').map((m) => m.content);

describe('the quick answer', () => {
  it.each<{ name: string; steps: Step[]; asked: string[]; stopped: number[]; shown: string[]; history: string[] }>([
    {
      name: 'stable and equal: answered before the final, which only confirms it',
      steps: [['partial', 'speaker', 'Расскажите о себе'], ['quiet', 'speaker', true], ['wait', 200], ['final', 'speaker', 'Расскажите о себе.']],
      asked: ['[speaker]: Расскажите о себе.'], stopped: [], shown: ['Ответ 1'], history: ['[speaker]: Расскажите о себе.'],
    },
    {
      name: 'stable, then corrected by the final: the quick answer goes, the final is answered',
      steps: [['partial', 'speaker', 'Расскажите о себе'], ['quiet', 'speaker', true], ['wait', 200], ['final', 'speaker', 'Расскажите о семье.']],
      asked: ['[speaker]: Расскажите о себе.', '[speaker]: Расскажите о семье..'], stopped: [0], shown: ['Ответ 2'],
      history: ['[speaker]: Расскажите о семье..'],
    },
    {
      name: 'stable, then the speaker goes on: dropped at the new words, started again once they settle, one answer',
      steps: [
        ['partial', 'speaker', 'Расскажите'], ['quiet', 'speaker', true], ['wait', 200],
        ['quiet', 'speaker', false], ['partial', 'speaker', 'Расскажите о себе'], ['quiet', 'speaker', true], ['wait', 200],
        ['final', 'speaker', 'Расскажите о себе'],
      ],
      asked: ['[speaker]: Расскажите.', '[speaker]: Расскажите о себе.'], stopped: [0], shown: ['Ответ 2'], history: ['[speaker]: Расскажите о себе.'],
    },
    {
      name: 'two roles at once: one quick answer; the other role is sent by its final as always',
      steps: [
        ['auto-send', 'microphone'],
        ['partial', 'speaker', 'Как дела'], ['partial', 'microphone', 'Хорошо'], ['quiet', 'speaker', true], ['quiet', 'microphone', true], ['wait', 200],
        ['final', 'microphone', 'Хорошо'], ['final', 'speaker', 'Как дела'],
      ],
      asked: ['[speaker]: Как дела.', '[microphone]: Хорошо.'], stopped: [], shown: ['Ответ 1', 'Ответ 2'],
      history: ['[speaker]: Как дела.', '[microphone]: Хорошо.'],
    },
    {
      name: 'a manual send during a quick answer is its own exchange; the final still only confirms the quick one',
      steps: [['partial', 'speaker', 'Ваш опыт'], ['quiet', 'speaker', true], ['wait', 200], ['type and send', 'Пять лет'], ['final', 'speaker', 'Ваш опыт']],
      asked: ['[speaker]: Ваш опыт.', '[microphone]: Пять лет.'], stopped: [], shown: ['Ответ 1', 'Ответ 2'],
      history: ['[speaker]: Ваш опыт.', '[microphone]: Пять лет.'],
    },
    {
      name: 'the setting off: only the final sends',
      steps: [['quick answer off'], ['partial', 'speaker', 'Ваш опыт'], ['quiet', 'speaker', true], ['wait', 200], ['final', 'speaker', 'Ваш опыт']],
      asked: ['[speaker]: Ваш опыт.'], stopped: [], shown: ['Ответ 1'], history: ['[speaker]: Ваш опыт.'],
    },
    {
      name: 'a role without auto-send never starts one',
      steps: [['partial', 'microphone', 'Ваш опыт'], ['quiet', 'microphone', true], ['wait', 200], ['final', 'microphone', 'Ваш опыт']],
      asked: [], stopped: [], shown: [], history: [],
    },
    {
      name: 'a microphone phrase that would be an echo of the other side starts nothing',
      steps: [
        ['auto-send', 'microphone'], ['final', 'speaker', 'Расскажите о вашем опыте работы'], ['wait', 100],
        ['partial', 'microphone', 'расскажите о вашем опыте работы'], ['quiet', 'microphone', true], ['wait', 200],
        ['final', 'microphone', 'Расскажите о вашем опыте работы'],
      ],
      asked: ['[speaker]: Расскажите о вашем опыте работы.'], stopped: [], shown: ['Ответ 1'], history: ['[speaker]: Расскажите о вашем опыте работы.'],
    },
    {
      name: 'a speaker still sounding: nothing before the final',
      steps: [['partial', 'speaker', 'Ваш опыт'], ['wait', 1000], ['quiet', 'speaker', false], ['final', 'speaker', 'Ваш опыт']],
      asked: ['[speaker]: Ваш опыт.'], stopped: [], shown: ['Ответ 1'], history: ['[speaker]: Ваш опыт.'],
    },
  ])('$name', async ({ steps, asked, stopped, shown, history }) => {
    await run(steps);
    expect(model.requests.map((r) => r.user)).toEqual(asked);
    expect(model.requests.flatMap((r, i) => (r.aborted ? [i] : []))).toEqual(stopped);
    expect(answers.getAssistantResponses().map((a) => a.content)).toEqual(shown);
    expect(historyAsked()).toEqual(history);
    expect(answers.exchanges.map((e) => e.phrases.map((p) => p.message))).toHaveLength(shown.length);
  });

  it(`starts ${QUICK_STABLE_MS} ms after the last change of the text, when the speaker is quiet by then`, async () => {
    quick.handleResult('speaker', result('Ваш'));
    await vi.advanceTimersByTimeAsync(100);
    quick.handleResult('speaker', result('Ваш опыт'));
    quick.noteQuiet('speaker', true);
    await vi.advanceTimersByTimeAsync(QUICK_STABLE_MS - 10);
    expect(model.requests).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(20);
    expect(model.requests).toHaveLength(1);
  });

  it('a quick answer still streaming when its final differs is stopped, and the next exchange sends nothing of it', async () => {
    model.hold = true;
    await run([['partial', 'speaker', 'Расскажите о себе'], ['quiet', 'speaker', true], ['wait', 200]]);
    expect(answers.getAssistantResponses().map((a) => a.content)).toEqual(['Ответ 1']);
    model.hold = false;
    await run([['final', 'speaker', 'Расскажите о проекте'], ['type and send', 'Подробнее']]);
    expect(model.requests[0]!.aborted).toBe(true);
    expect(answers.getAssistantResponses().map((a) => a.content)).toEqual(['Ответ 2', 'Ответ 3']);
    expect(historyAsked()).toEqual(['[speaker]: Расскажите о проекте.', '[microphone]: Подробнее.']);
    expect(quick.dropped).toBe(1);
    quick.endConversation();
    expect(console.info).toHaveBeenCalledWith('Quick answers in this conversation: 1 started, 1 dropped');
  });

  it('an answer that is still streaming holds back the quick one until its phrase finishes', async () => {
    model.hold = true;
    chat.sendTranscript('Вопрос', 'microphone');
    await run([['partial', 'speaker', 'Ваш опыт'], ['quiet', 'speaker', true], ['wait', 200]]);
    model.hold = false;
    await run([['final', 'speaker', 'Ваш опыт']]);
    expect(model.requests.map((r) => r.user)).toEqual(['[microphone]: Вопрос.', '[speaker]: Ваш опыт.']);
    expect(quick.started).toBe(0);
  });
});
