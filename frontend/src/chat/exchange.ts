import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { jsonSchema, streamText, tool, type ModelMessage, type ToolSet } from 'ai';
import type { McpClient, McpTool } from './mcpClient';

// One exchange with the model: the message list, up to 11 streamed passes
// (tools offered on the first only), the answer grown per text delta, and the
// error block when a pass fails.

/** Where and how the model is asked for one exchange. */
export interface LlmConfig {
  baseURL: string;
  apiKey?: string;
  modelId: string;
  temperature: number;
  headers?: Record<string, string>;
}

/** A phrase of the transcript as it is sent. */
export interface Phrase {
  role: string;
  message: string;
}

export const MAX_PASSES = 11;
export const SEPARATOR = '\n\n---\n\n';
export const ERROR_BLOCK = [
  '> ⚠️ **Ошибка при получении ответа от LLM**',
  '>',
  '> Произошла ошибка во время обработки запроса. Попробуйте отправить сообщение снова или проверьте настройки модели.',
].join('\n');

/** Each phrase as "[role]: text.", phrases separated by an empty line. */
export function transcriptText(phrases: Phrase[]): string {
  return phrases.map((p) => `[${p.role}]: ${p.message}.`).join('\n\n');
}

/**
 * The message list of a request: the system message only when the history is
 * empty, else the history; then the user message with every "{message}"
 * replaced by the transcript text.
 */
export function buildMessages(system: string, template: string, history: ModelMessage[], transcript: string): ModelMessage[] {
  const messages: ModelMessage[] = [];
  if (history.length === 0) {
    if (system) messages.push({ role: 'system', content: system });
  } else {
    messages.push(...history);
  }
  const content = template ? template.split('{message}').join(transcript) : transcript;
  messages.push({ role: 'user', content });
  return messages;
}

const ERROR_TEXTS: Array<[string[], string]> = [
  [['API key', 'apiKey', '401'], 'Ошибка аутентификации LLM. Проверьте API ключ в настройках.'],
  [['rate limit', '429'], 'Превышен лимит запросов к LLM. Попробуйте позже.'],
  [['timeout', 'ECONNABORTED'], 'Превышено время ожидания ответа от LLM. Попробуйте снова.'],
  [['network', 'ENOTFOUND', 'ECONNREFUSED'], 'Ошибка сетевого подключения к LLM. Проверьте подключение к интернету.'],
  [['model', '404'], 'Указанная модель LLM не найдена. Проверьте настройки модели.'],
  [['balance', '402', 'insufficient'], 'Недостаточно средств для использования LLM.'],
];

export function errorMessageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** The Russian text shown for a model error. */
export function getUserFriendlyErrorMessage(error: unknown): string {
  const message = errorMessageOf(error);
  for (const [fragments, text] of ERROR_TEXTS) {
    if (fragments.some((f) => message.includes(f))) return text;
  }
  return `Ошибка LLM: ${message}`;
}

/** The MCP server's tools as model tools; each call is one "tools/call". */
export function mcpToolSet(client: McpClient, tools: McpTool[]): ToolSet {
  const set: ToolSet = {};
  for (const t of tools) {
    set[t.name] = tool({
      description: t.description,
      inputSchema: jsonSchema({
        ...t.inputSchema,
        type: 'object',
        properties: t.inputSchema?.properties ?? {},
        additionalProperties: false,
      } as Parameters<typeof jsonSchema>[0]),
      execute: async (args: unknown) => {
        const result = await client.callTool(t.name, args);
        return result;
      },
    });
  }
  return set;
}

export interface ExchangeRun {
  /** The full answer text so far, after each text delta. */
  onText(text: string): void;
  fetch?: typeof globalThis.fetch;
}

export interface ExchangeOutcome {
  text: string;
  /** The messages this exchange adds to the history (also when it failed). */
  added: ModelMessage[];
  error?: unknown;
}

/**
 * Runs the passes of one exchange. `messages` is the list from buildMessages;
 * `added` starts with what it added (the system message when new, the user message).
 */
export async function runPasses(
  config: LlmConfig,
  messages: ModelMessage[],
  added: ModelMessage[],
  tools: ToolSet | undefined,
  run: ExchangeRun,
): Promise<ExchangeOutcome> {
  const provider = createOpenAICompatible({
    name: 'kelvoran',
    baseURL: config.baseURL.replace(/\/$/, ''),
    apiKey: config.apiKey || undefined,
    headers: config.headers,
    fetch: run.fetch,
  });
  const model = provider.chatModel(config.modelId);
  let list = messages;
  let text = '';
  const out: ModelMessage[] = [...added];
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    const withTools = pass === 0 && tools !== undefined && Object.keys(tools).length > 0;
    let error: unknown;
    let failed = false;
    let finishReason: string | undefined;
    const result = streamText({
      model,
      messages: list,
      temperature: config.temperature,
      maxRetries: 0,
      ...(withTools ? { tools, toolChoice: 'auto' as const } : {}),
      onError: ({ error: e }) => {
        failed = true;
        error ??= e;
      },
    });
    for await (const part of result.fullStream) {
      switch (part.type) {
        case 'text-delta':
          text += part.text;
          run.onText(text);
          break;
        case 'error':
        case 'tool-error':
          failed = true;
          error ??= part.error;
          break;
        case 'finish-step':
        case 'finish':
          finishReason = part.finishReason;
          break;
        default:
          break;
      }
    }
    if (failed) return { text, added: out, error: error ?? new Error('The model stream failed') };
    const response = await result.response;
    list = [...list, ...response.messages];
    out.push(...response.messages);
    if (finishReason !== 'tool-calls') break;
  }
  return { text, added: out };
}

/** The answer's final text after a failed exchange. */
export function failedAnswer(text: string): string {
  return text ? `${text}${SEPARATOR}${ERROR_BLOCK}` : ERROR_BLOCK;
}
