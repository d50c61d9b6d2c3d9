import { describe, expect, it, vi } from 'vitest';
import type { ModelMessage } from 'ai';
import {
  buildMessages,
  ERROR_BLOCK,
  failedAnswer,
  getUserFriendlyErrorMessage,
  mcpToolSet,
  runPasses,
  transcriptText,
} from './exchange';
import type { McpClient } from './mcpClient';

// A chat-completions endpoint behind fetch: each request is answered by the
// next scripted stream of chunks.
function sse(chunks: unknown[], { broken = false } = {}): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(encoder.encode(`data: ${JSON.stringify(c)}\n\n`));
      if (broken) controller.enqueue(encoder.encode('data: {not json\n\n'));
      else controller.enqueue(encoder.encode('data: [DONE]\n\n'));
      controller.close();
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}
const delta = (content: string) => ({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta: { content }, finish_reason: null }] });
const finish = (reason: string) => ({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta: {}, finish_reason: reason }] });
const toolCall = (name: string, args: object) => ({
  id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm',
  choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: null }],
});

function endpoint(...answers: Response[]) {
  const requests: Array<{ url: string; headers: Record<string, string>; body: any }> = [];
  const fetch = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
    requests.push({ url: String(url), headers: Object.fromEntries(new Headers(init?.headers).entries()), body: JSON.parse(String(init?.body)) });
    const next = answers.shift();
    if (!next) throw new Error('no more answers');
    return next;
  });
  return { fetch: fetch as unknown as typeof globalThis.fetch, requests };
}

const config = { baseURL: 'http://llm.test/v1/', modelId: 'gpt-4.1-mini', temperature: 0.5 };

describe('messages', () => {
  it('the first exchange opens with the system text; the next one replays the history instead', () => {
    const first = buildMessages('Ты помощник.', 'Вопрос: {message}', [], 'T1');
    expect(first).toEqual([
      { role: 'system', content: 'Ты помощник.' },
      { role: 'user', content: 'Вопрос: T1' },
    ]);
    const history: ModelMessage[] = [...first, { role: 'assistant', content: [{ type: 'text', text: 'Ответ' }] }];
    const second = buildMessages('Ты помощник.', 'Вопрос: {message}', history, 'T2');
    expect(second).toEqual([...history, { role: 'user', content: 'Вопрос: T2' }]);
    expect(second.filter((m) => m.role === 'system')).toHaveLength(1);
  });

  it('fills "{message}" everywhere, and uses the transcript alone for an empty prompt text', () => {
    expect(buildMessages('', '{message} / {message}', [], 'X')).toEqual([{ role: 'user', content: 'X / X' }]);
    expect(buildMessages('', '', [], 'X')).toEqual([{ role: 'user', content: 'X' }]);
  });

  it('writes each phrase with its role key and a full stop, an empty line between', () => {
    expect(transcriptText([{ role: 'speaker', message: 'Добрый день' }, { role: 'microphone', message: 'Здравствуйте' }])).toBe(
      '[speaker]: Добрый день.\n\n[microphone]: Здравствуйте.',
    );
  });
});

describe('passes', () => {
  it('streams the text per delta to an address without the trailing slash, with no Authorization for an empty key', async () => {
    const { fetch, requests } = endpoint(sse([delta('При'), delta('вет'), finish('stop')]));
    const seen: string[] = [];
    const out = await runPasses({ ...config, apiKey: '' }, [{ role: 'user', content: 'q' }], [{ role: 'user', content: 'q' }], undefined, {
      onText: (t) => seen.push(t),
      fetch,
    });
    expect(seen).toEqual(['При', 'Привет']);
    expect(out.text).toBe('Привет');
    expect(out.error).toBeUndefined();
    expect(requests[0]!.url).toBe('http://llm.test/v1/chat/completions');
    expect(requests[0]!.headers.authorization).toBeUndefined();
    expect(requests[0]!.body).toMatchObject({ model: 'gpt-4.1-mini', temperature: 0.5, stream: true });
    expect(out.added.map((m) => m.role)).toEqual(['user', 'assistant']);
  });

  it('a tool call on pass 0 runs through MCP; pass 1 goes without tools, with the tool messages, and the texts follow each other', async () => {
    const { fetch, requests } = endpoint(
      sse([delta('Ищу. '), toolCall('echo', { message: 'hi' }), finish('tool_calls')]),
      sse([delta('Нашёл: hi'), finish('stop')]),
    );
    const callTool = vi.fn(async () => ({ content: [{ type: 'text', text: 'Echo: hi' }], isError: false }));
    const tools = mcpToolSet({ callTool } as unknown as McpClient, [
      { name: 'echo', description: 'Echoes', inputSchema: { type: 'object', properties: { message: { type: 'string' } }, required: ['message'] } },
      { name: 'bare', inputSchema: { type: 'object' } },
    ]);
    const seen: string[] = [];
    const out = await runPasses({ ...config, apiKey: 'sk-1', headers: { 'X-Extra': '1' } }, [{ role: 'user', content: 'q' }], [{ role: 'user', content: 'q' }], tools, {
      onText: (t) => seen.push(t),
      fetch,
    });
    expect(callTool).toHaveBeenCalledWith('echo', { message: 'hi' });
    expect(out.text).toBe('Ищу. Нашёл: hi');
    expect(requests[0]!.headers.authorization).toBe('Bearer sk-1');
    expect(requests[0]!.headers['x-extra']).toBe('1');
    expect(requests[0]!.body.tool_choice).toBe('auto');
    expect(requests[0]!.body.tools.map((t: any) => [t.function.name, t.function.parameters.additionalProperties, t.function.parameters.properties])).toEqual([
      ['echo', false, { message: { type: 'string' } }],
      ['bare', false, {}],
    ]);
    expect(requests[1]!.body.tools).toBeUndefined();
    const roles = requests[1]!.body.messages.map((m: any) => m.role);
    expect(roles).toEqual(['user', 'assistant', 'tool']);
    expect(JSON.parse(requests[1]!.body.messages[2].content)).toEqual({ content: [{ type: 'text', text: 'Echo: hi' }], isError: false });
    expect(out.added.map((m) => m.role)).toEqual(['user', 'assistant', 'tool', 'assistant']);
  });

  it('stops after 11 passes that end for tool calls', async () => {
    const answers = [
      sse([toolCall('echo', { message: 'x' }), finish('tool_calls')]),
      ...Array.from({ length: 11 }, () => sse([delta('.'), finish('tool_calls')])),
    ];
    const { fetch, requests } = endpoint(...answers);
    const tools = mcpToolSet({ callTool: async () => ({ content: [] }) } as unknown as McpClient, [
      { name: 'echo', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
    ]);
    await runPasses(config, [{ role: 'user', content: 'q' }], [], tools, { onText: () => {}, fetch });
    expect(requests).toHaveLength(11);
  });

  it('a stream that breaks after some text keeps the text; the answer then gets the separator and the error block', async () => {
    const { fetch } = endpoint(sse([delta('Часть ответа')], { broken: true }));
    const out = await runPasses(config, [{ role: 'user', content: 'q' }], [{ role: 'user', content: 'q' }], undefined, { onText: () => {}, fetch });
    expect(out.error).toBeDefined();
    expect(out.text).toBe('Часть ответа');
    expect(out.added).toEqual([{ role: 'user', content: 'q' }]);
    expect(failedAnswer(out.text)).toBe(`Часть ответа\n\n---\n\n${ERROR_BLOCK}`);
    expect(failedAnswer('')).toBe(ERROR_BLOCK);
  });

  it('an HTTP error fails the exchange with its status in the message', async () => {
    const { fetch } = endpoint(new Response('{"error":{"message":"Invalid API key"}}', { status: 401 }));
    const out = await runPasses(config, [{ role: 'user', content: 'q' }], [], undefined, { onText: () => {}, fetch });
    expect(getUserFriendlyErrorMessage(out.error)).toBe('Ошибка аутентификации LLM. Проверьте API ключ в настройках.');
  });
});

describe('error texts', () => {
  it.each([
    ['Request failed with status 401', 'Ошибка аутентификации LLM. Проверьте API ключ в настройках.'],
    ['rate limit reached', 'Превышен лимит запросов к LLM. Попробуйте позже.'],
    ['ECONNABORTED', 'Превышено время ожидания ответа от LLM. Попробуйте снова.'],
    ['network down', 'Ошибка сетевого подключения к LLM. Проверьте подключение к интернету.'],
    ['model not found', 'Указанная модель LLM не найдена. Проверьте настройки модели.'],
    ['402 Payment Required', 'Недостаточно средств для использования LLM.'],
    // Order matters: "401" wins over "model".
    ['401 model', 'Ошибка аутентификации LLM. Проверьте API ключ в настройках.'],
    // Case-sensitive: "Network" is not "network".
    ['Network down', 'Ошибка LLM: Network down'],
  ])('%s', (message, text) => {
    expect(getUserFriendlyErrorMessage(new Error(message))).toBe(text);
  });

  it('takes the error as text when it is not an error value', () => {
    expect(getUserFriendlyErrorMessage('boom')).toBe('Ошибка LLM: boom');
  });
});
