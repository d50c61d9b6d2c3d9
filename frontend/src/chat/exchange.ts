import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { jsonSchema, streamText, tool, type ModelMessage, type ToolSet } from 'ai';
import type { McpClient, McpTool } from './mcpClient';
import { MAX_PASSES, type LlmConfig } from './messages';

export * from './messages';

// One exchange with the model: the message list, up to 11 streamed passes
// (tools offered on the first only), the answer grown per text delta, and the
// error block when a pass fails.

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
  /** Stops the request (a quick answer that its phrase's final text did not confirm). */
  signal?: AbortSignal;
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
      ...(run.signal ? { abortSignal: run.signal } : {}),
      ...(withTools ? { tools, toolChoice: 'auto' as const } : {}),
      onError: ({ error: e }) => {
        failed = true;
        error ??= e;
      },
    });
    for await (const part of result.fullStream) {
      if (run.signal?.aborted) break;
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
    if (run.signal?.aborted) return { text, added: out, error: run.signal.reason ?? new Error('The exchange was stopped') };
    if (failed) return { text, added: out, error: error ?? new Error('The model stream failed') };
    const response = await result.response;
    list = [...list, ...response.messages];
    out.push(...response.messages);
    if (finishReason !== 'tool-calls') break;
  }
  return { text, added: out };
}

