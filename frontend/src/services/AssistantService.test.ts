import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ERROR_BLOCK, SEPARATOR } from '../chat/exchange';
import { createContainer } from '../di/container';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { TranscriptMessage } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import type { DialogStore } from '../stores/DialogStore';
import type { Template } from '../templates/types';
import { installFakeNative } from '../test/fakeNative';
import type { AuthService } from './AuthService';
import type { AssistantService } from './AssistantService';
import type { TemplateService } from './TemplateService';

// One exchange through AssistantService with the model endpoint behind a stubbed
// fetch: what is sent where, how the answer grows, what the history keeps.

const template: Template = {
  id: 1, code: 'interview', title: 'Интервью', description: '',
  system: 'Ты помогаешь на собеседовании на должность {position}.',
  template: 'Реплики:\n{message}',
  roles: { speaker: { type: 'speaker', name: 'Собеседник' }, microphone: { type: 'microphone', name: 'Я' } },
  fields: { position: { fieldKey: 'position', title: 'Должность', type: 'text', displayType: 'basic', defaultValue: 'инженер' } },
};

function sse(texts: string[], { broken = false } = {}): Response {
  const enc = new TextEncoder();
  const chunk = (delta: object, finish: string | null = null) =>
    `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  return new Response(
    new ReadableStream({
      start(c) {
        for (const t of texts) c.enqueue(enc.encode(chunk({ content: t })));
        c.enqueue(enc.encode(broken ? 'data: {broken\n\n' : `${chunk({}, 'stop')}data: [DONE]\n\n`));
        c.close();
      },
    }),
    { status: 200, headers: { 'Content-Type': 'text/event-stream' } },
  );
}

let chat: AssistantService;
let dialog: DialogStore;
let answers: AssistantMessagesStore;
let custom: CustomLlmStore;
let appStore: AppStore;
let model: ReturnType<typeof vi.fn>;
const phrases = [
  { id: 'speaker_1', role: 'speaker', message: 'Расскажите о себе', edit: false },
  { id: 'microphone_2', role: 'microphone', message: 'Я инженер', edit: false },
];

beforeEach(async () => {
  installFakeNative().handle('info.AppInfo.AppVersionInfo', () => ({ Version: '1.0.0' })).handle('secrets.SecretStore.Lookup', () => null).handle('secrets.SecretStore.Store', () => true).handle('secrets.SecretStore.Clear', () => true);
  localStorage.clear();
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{"templates":[]}', { status: 200 })));
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  const container = createContainer();
  await container.get<TemplateService>(TYPES.TemplateService).loaded;
  dialog = container.get<DialogStore>(TYPES.DialogStore);
  answers = container.get<AssistantMessagesStore>(TYPES.AssistantMessagesStore);
  custom = container.get<CustomLlmStore>(TYPES.CustomLlmStore);
  appStore = container.get<AppStore>(TYPES.AppStore);
  container.get<AuthService>(TYPES.AuthService).accessToken = 'user-token';
  chat = container.get<AssistantService>(TYPES.AssistantService);
  model = vi.fn();
  chat.modelFetch = model as unknown as typeof fetch;
  dialog.setTemplates([template]);
  dialog.setSessionData({ sessionId: 's1', balance: 60, iamToken: 'iam' });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const sent = (i: number) => {
  const [url, init] = model.mock.calls[i]!;
  return { url: String(url), headers: Object.fromEntries(new Headers(init.headers).entries()), body: JSON.parse(init.body) };
};

describe('an exchange', () => {
  it('goes to the session\'s model route with the field values filled in; the next one replays the history', async () => {
    model.mockImplementationOnce(async () => sse(['Хороший ', 'ответ'])).mockImplementationOnce(async () => sse(['Второй']));
    const first = chat.sendScriptToAssistant(phrases);
    expect(answers.getAssistantResponses()).toHaveLength(1);
    expect(answers.getAssistantResponses()[0]!.content).toBe('');
    await first;
    expect(answers.getAssistantResponses()[0]!.content).toBe('Хороший ответ');
    const request = sent(0);
    expect(request.url).toBe('http://api.localhost:8787/api/v1/session/s1/main/chat/completions');
    expect(request.headers.authorization).toBe('Bearer user-token');
    expect(request.body).toMatchObject({ model: 'gpt-4.1-mini', temperature: 0.5 });
    expect(request.body.messages).toEqual([
      { role: 'system', content: 'Ты помогаешь на собеседовании на должность инженер.' },
      { role: 'user', content: 'Реплики:\n[speaker]: Расскажите о себе.\n\n[microphone]: Я инженер.' },
    ]);

    await chat.sendScriptToAssistant([{ id: 'm_3', role: 'microphone', message: 'Ещё', edit: false }]);
    expect(sent(1).body.messages.map((m: { role: string }) => m.role)).toEqual(['system', 'user', 'assistant', 'user']);
    expect(answers.getScriptHistory()).toHaveLength(5);
  });

  it('goes to the own endpoint when it is enabled, with its key, model and temperature', async () => {
    await custom.setCustomLlm('http://127.0.0.1:9/', 'sk-own', '');
    custom.setModelId('local-model');
    custom.setTemperature(0);
    custom.setEnabled(true);
    model.mockImplementation(async () => sse(['ok']));
    await chat.sendScriptToAssistant(phrases);
    const request = sent(0);
    expect(request.url).toBe('http://127.0.0.1:9/chat/completions');
    expect(request.headers.authorization).toBe('Bearer sk-own');
    expect(request.body).toMatchObject({ model: 'local-model', temperature: 0 });
  });

  it('a stream that breaks keeps the text before the error block; the history still gets the exchange, and the banner says why', async () => {
    model.mockImplementation(async () => sse(['Начало'], { broken: true }));
    await chat.sendScriptToAssistant(phrases);
    expect(answers.getAssistantResponses()[0]!.content).toBe(`Начало${SEPARATOR}${ERROR_BLOCK}`);
    expect(answers.getScriptHistory().map((m) => m.role)).toEqual(['system', 'user']);
    expect(appStore.informer).toMatchObject({ show: true, severity: 'error' });
    expect(appStore.informer.msg).toMatch(/^Ошибка LLM: /);
  });

  it('without a session the answer is the error block alone and the history stays empty', async () => {
    dialog.clearSessionData();
    await chat.sendScriptToAssistant(phrases);
    expect(answers.getAssistantResponses()[0]!.content).toBe(ERROR_BLOCK);
    expect(answers.getScriptHistory()).toEqual([]);
    expect(model).not.toHaveBeenCalled();
    expect(appStore.informer.msg).toBe('Ошибка LLM: Session ID not available in DialogStore');
  });

  it('two exchanges started in the same millisecond (two roles\' auto-sends) each grow their own answer', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    model.mockImplementationOnce(async () => sse(['Ответ ', 'собеседнику'])).mockImplementationOnce(async () => sse(['Ответ ', 'мне']));
    await Promise.all([chat.sendScriptToAssistant(phrases.slice(0, 1)), chat.sendScriptToAssistant(phrases.slice(1))]);
    const shown = answers.getAssistantResponses();
    expect(new Set(shown.map((a) => a.id)).size).toBe(2);
    expect(shown.map((a) => a.content).sort()).toEqual(['Ответ мне', 'Ответ собеседнику']);
  });

  it('a template without a prompt text sends nothing and shows nothing', async () => {
    dialog.setTemplates([{ ...template, template: '' }]);
    await chat.sendScriptToAssistant(phrases);
    expect(answers.getAssistantResponses()).toEqual([]);
    expect(console.log).toHaveBeenCalledWith('Cannot send message: No valid template found');
  });
});

describe('the time to the first words of an answer', () => {
  const T = 1_700_000_000_000;
  const phrase = (id: string, times: { endedAt?: number; finishedAt?: number }): TranscriptMessage => ({ id, role: 'speaker', message: id, edit: false, ...times });

  it.each<[string, TranscriptMessage[], number | undefined]>([
    ['from the last partial result of the phrase sent', [phrase('a', { endedAt: T - 300, finishedAt: T - 100 })], 820],
    ['from the latest end of several phrases', [phrase('a', { endedAt: T - 5000, finishedAt: T - 4800 }), phrase('b', { endedAt: T - 400, finishedAt: T - 200 })], 920],
    ['from the finishing of a phrase that had no partial result', [phrase('a', { finishedAt: T - 100 })], 620],
    ['recognized phrases beside typed text: from the phrases', [phrase('a', { endedAt: T - 1000 }), phrase('typed', {})], 1520],
    ['typed text alone: from the moment of sending', [phrase('typed', {})], 520],
  ])('%s', async (_title, sentPhrases, latency) => {
    let now = T;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    // The model's first words come 520 ms after the send.
    model.mockImplementation(async () => {
      now = T + 520;
      return sse(['Первые', ' слова']);
    });
    await chat.sendScriptToAssistant(sentPhrases);
    expect(answers.getAssistantResponses()[0]).toMatchObject({ content: 'Первые слова', firstTextAfter: latency });
  });

  it('an answer that fails before any text has no such time', async () => {
    dialog.clearSessionData();
    await chat.sendScriptToAssistant([phrase('a', { endedAt: Date.now() })]);
    expect(answers.getAssistantResponses()[0]!.firstTextAfter).toBeUndefined();
  });
});
