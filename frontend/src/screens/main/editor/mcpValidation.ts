// Loaded with the JSON editor: Ajv is only needed once the user types there.
import Ajv, { type ErrorObject, type JSONSchemaType, type ValidateFunction } from 'ajv';
import type { McpServerMap } from '../../../stores/TemplateCreatorStore';
import type { McpServerConfig } from '../../../templates/types';

/** The outcome of checking the editor's MCP JSON: the servers to keep, or the message to show. */
export type McpCheck = { ok: true; servers: McpServerMap } | { ok: false; message: string };

const serverSchema: JSONSchemaType<McpServerConfig> = {
  type: 'object',
  properties: {
    command: { type: 'string' },
    args: { type: 'array', items: { type: 'string' } },
    container: { type: 'boolean' },
    description: { type: 'string', nullable: true },
  },
  required: ['command', 'args', 'container'],
  additionalProperties: false,
};

let validateServer: ValidateFunction<McpServerConfig> | null = null;

function validator(): ValidateFunction<McpServerConfig> {
  validateServer ??= new Ajv({ allErrors: true }).compile(serverSchema);
  return validateServer;
}

function problemLine(error: ErrorObject): string {
  switch (error.keyword) {
    case 'required':
      return `Отсутствует обязательное поле "${(error.params as { missingProperty: string }).missingProperty}"`;
    case 'type':
      return `Поле "${error.instancePath.replace(/^\//, '')}" должно быть типа ${(error.params as { type: string }).type}`;
    case 'additionalProperties':
      return `Неизвестное поле "${(error.params as { additionalProperty: string }).additionalProperty}"`;
    default:
      return error.message ?? error.keyword;
  }
}

/**
 * Checks the MCP servers JSON as typed. Empty text means no servers. With
 * several invalid entries the message is the last one's: one heading line
 * naming the entry, then one line per problem.
 */
export function checkMcpJson(text: string): McpCheck {
  if (text.trim() === '') return { ok: true, servers: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    return { ok: false, message: `Ошибка парсинга JSON: ${err instanceof Error ? err.message : String(err)}` };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    return { ok: false, message: 'Конфигурация должна быть объектом' };
  }
  const validate = validator();
  let message: string | null = null;
  for (const [name, config] of Object.entries(parsed)) {
    if (validate(config)) continue;
    const lines = (validate.errors ?? []).map(problemLine);
    message = [`Ошибка в конфигурации сервера "${name}":`, ...lines].join('\n');
  }
  return message === null ? { ok: true, servers: parsed as McpServerMap } : { ok: false, message };
}
