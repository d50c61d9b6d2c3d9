import type { ModelMessage } from 'ai';
import { errorMessage } from '../values';

// The texts of an exchange with the model: the message list, the transcript
// format, the error block and the error texts. Nothing here loads the model
// SDK, which the page loads only when it first talks to a model.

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


/** The Russian text shown for a model error. */
export function getUserFriendlyErrorMessage(error: unknown): string {
  const message = errorMessage(error);
  for (const [fragments, text] of ERROR_TEXTS) {
    if (fragments.some((f) => message.includes(f))) return text;
  }
  return `Ошибка LLM: ${message}`;
}

/** The answer's final text after a failed exchange. */
export function failedAnswer(text: string): string {
  return text ? `${text}${SEPARATOR}${ERROR_BLOCK}` : ERROR_BLOCK;
}
