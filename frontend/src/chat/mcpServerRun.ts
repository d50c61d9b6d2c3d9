import { isRecord } from '../values';

// What a tool server's configuration makes the program run, in the words the
// approval dialog shows: every value that changes what runs. Environment
// variables are named, never shown with their values (those are often keys).

export interface RunDetail {
  label: string;
  value: string;
}

/** One argument as a shell would need it written, so that the line reads unambiguously. */
export function shellQuote(arg: string): string {
  return /^[\w@%+=:,./-]+$/.test(arg) ? arg : `'${arg.replace(/'/g, `'\\''`)}'`;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : JSON.stringify(value));
const list = (value: unknown): string[] => (Array.isArray(value) ? value.map(text) : value == null ? [] : [text(value)]);
const names = (value: unknown): string[] => (isRecord(value) ? Object.keys(value) : []);

/**
 * The details of one server's configuration, in a fixed order; a value the
 * configuration does not have is left out.
 */
export function describeServerRun(config: Record<string, unknown>): RunDetail[] {
  const details: RunDetail[] = [];
  const add = (label: string, value: string) => {
    if (value !== '') details.push({ label, value });
  };
  add('Тип', text(config.type));
  add('Команда', [text(config.command), ...list(config.args)].filter((part, i) => i > 0 || part !== '').map(shellQuote).join(' '));
  add('Адрес', text(config.url));
  add('Переменные окружения', names(config.env).join(', '));
  const container = config.container;
  if (container === true) {
    add('Контейнер', 'да, без указанного образа');
  } else if (typeof container === 'string') {
    add('Образ контейнера', container);
  } else if (isRecord(container)) {
    add('Образ контейнера', text(container.image));
    add(
      'Тома',
      (isRecord(container.volumes) ? Object.entries(container.volumes) : []).map(([host, inside]) => `${host} → ${text(inside)}`).join(', '),
    );
    add('Переменные окружения контейнера', names(container.env).join(', '));
    add('Сеть', text(container.network));
    add('Пользователь', text(container.user));
    add('Рабочая папка', text(container.workdir));
    add('Аргументы контейнера', list(container.args).map(shellQuote).join(' '));
  }
  return details;
}
