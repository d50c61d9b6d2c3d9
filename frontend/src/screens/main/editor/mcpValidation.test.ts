import { describe, expect, it } from 'vitest';
import { checkMcpJson } from './mcpValidation';
import { mcpJsonText } from './templateForm';

const valid = { command: 'npx', args: ['-y', 'server'], container: false };
const text = (value: unknown) => JSON.stringify(value);

describe('MCP servers JSON', () => {
  it.each<[string, string, string]>([
    ['an entry without `container`', text({ files: { command: 'npx', args: [] } }), 'Ошибка в конфигурации сервера "files":\nОтсутствует обязательное поле "container"'],
    ['an unknown key', text({ files: { ...valid, env: {} } }), 'Ошибка в конфигурации сервера "files":\nНеизвестное поле "env"'],
    ['a wrong type', text({ files: { ...valid, container: 'yes' } }), 'Ошибка в конфигурации сервера "files":\nПоле "container" должно быть типа boolean'],
    ['a wrong item type names its path', text({ files: { ...valid, args: ['-y', 2] } }), 'Ошибка в конфигурации сервера "files":\nПоле "args/1" должно быть типа string'],
    [
      'every problem of an entry, one line each',
      text({ files: { args: 'x', container: true, extra: 1 } }),
      'Ошибка в конфигурации сервера "files":\nОтсутствует обязательное поле "command"\nНеизвестное поле "extra"\nПоле "args" должно быть типа array',
    ],
    [
      'with several invalid entries, the last one',
      text({ a: { ...valid, container: 1 }, ok: valid, b: { command: 'x', container: true } }),
      'Ошибка в конфигурации сервера "b":\nОтсутствует обязательное поле "args"',
    ],
    ['an array', text([valid]), 'Конфигурация должна быть объектом'],
    ['a number', '42', 'Конфигурация должна быть объектом'],
    ['null', 'null', 'Конфигурация должна быть объектом'],
  ])('%s', (_title, input, message) => {
    expect(checkMcpJson(input)).toEqual({ ok: false, message });
  });

  it('a parse error carries the parser message', () => {
    let parserMessage = '';
    try {
      JSON.parse('{"files": ');
    } catch (err) {
      parserMessage = (err as Error).message;
    }
    expect(checkMcpJson('{"files": ')).toEqual({ ok: false, message: `Ошибка парсинга JSON: ${parserMessage}` });
  });

  it.each<[string, string, unknown]>([
    ['valid entries, `description` allowed', text({ files: valid, web: { ...valid, description: 'Поиск' } }), { files: valid, web: { ...valid, description: 'Поиск' } }],
    ['an empty object', '{\n    \n}', {}],
    ['empty text means no servers', '  \n', {}],
  ])('%s', (_title, input, servers) => {
    expect(checkMcpJson(input)).toEqual({ ok: true, servers });
  });

  it('starts from the servers printed with four spaces, or an empty object over three lines', () => {
    expect(mcpJsonText({ files: valid })).toBe(JSON.stringify({ files: valid }, null, 4));
    expect(mcpJsonText({ files: valid })).toContain('\n    "files": {\n        "command"');
    for (const none of [undefined, {}]) expect(mcpJsonText(none).split('\n')).toEqual(['{', '    ', '}']);
  });
});
