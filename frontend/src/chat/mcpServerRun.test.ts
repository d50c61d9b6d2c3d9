import { describe, expect, it } from 'vitest';
import { describeServerRun } from './mcpServerRun';

// What the approval dialog shows of a tool server: every value that changes
// what runs, environment variables by name only.

describe('describeServerRun', () => {
  it.each<[string, Record<string, unknown>, Array<[string, string]>]>([
    ['a command line, arguments quoted where a shell would need it', { command: 'npx', args: ['-y', 'my server', "it's"], container: false }, [['Команда', "npx -y 'my server' 'it'\\''s'"]]],
    [
      'environment variables by name, never their values',
      { command: 'node', args: ['s.js'], env: { API_TOKEN: 'sk-secret', LD_PRELOAD: '/tmp/x.so' } },
      [['Команда', 'node s.js'], ['Переменные окружения', 'API_TOKEN, LD_PRELOAD']],
    ],
    ['a server over the network', { type: 'sse', url: 'http://127.0.0.1:9000/sse' }, [['Тип', 'sse'], ['Адрес', 'http://127.0.0.1:9000/sse']]],
    ['a container named by its image alone', { command: 'serve', args: [], container: 'mcp/files:1' }, [['Команда', 'serve'], ['Образ контейнера', 'mcp/files:1']]],
    [
      'a container with everything that changes what it runs',
      {
        command: '',
        container: {
          image: 'mcp/files:1',
          volumes: { '/home/u/docs': '/docs', '/': '/host' },
          env: { GITHUB_TOKEN: 'ghp_secret' },
          network: 'host',
          user: 'root',
          workdir: '/docs',
          args: ['--read-only'],
        },
      },
      [
        ['Образ контейнера', 'mcp/files:1'],
        ['Тома', '/home/u/docs → /docs, / → /host'],
        ['Переменные окружения контейнера', 'GITHUB_TOKEN'],
        ['Сеть', 'host'],
        ['Пользователь', 'root'],
        ['Рабочая папка', '/docs'],
        ['Аргументы контейнера', '--read-only'],
      ],
    ],
    ['a container asked for without a description', { command: 'x', container: true }, [['Команда', 'x'], ['Контейнер', 'да, без указанного образа']]],
  ])('%s', (_title, config, details) => {
    const shown = describeServerRun(config);
    expect(shown.map(({ label, value }) => [label, value])).toEqual(details);
    expect(JSON.stringify(shown)).not.toMatch(/secret/);
  });
});
