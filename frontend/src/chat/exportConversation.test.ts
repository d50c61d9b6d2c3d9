import { describe, expect, it } from 'vitest';
import { conversationMarkdown, exportFileName } from './exportConversation';

describe('conversation export', () => {
  it('writes each exchange with its phrases and answer, then what was not sent', () => {
    const text = conversationMarkdown({
      title: 'Собеседование',
      at: new Date(2026, 11, 14, 9, 5),
      roleName: (key) => ({ speaker: 'Интервьюер', microphone: 'Кандидат' })[key] ?? key,
      exchanges: [
        { answerId: 'a1', phrases: [{ role: 'speaker', message: 'Расскажите о себе' }, { role: 'microphone', message: 'Я инженер' }] },
        { answerId: 'gone', phrases: [{ role: 'microphone', message: 'Ещё' }] },
      ],
      answers: [{ id: 'a1', role: 'assistant', content: '| a |\n|---|\n| 1 |\n\n$E=mc^2$' }],
      pending: [
        { role: 'speaker', message: 'А зарплата?' },
        { role: 'microphone', message: 'А зарплата', echo: true },
        { role: 'microphone', message: 'Ду', isPartial: true },
        { role: 'speaker', message: ' ' },
      ],
    });
    expect(text).toBe(
      [
        '# Собеседование',
        '_2026-12-14 09:05_',
        '## Обмен 1',
        '**Интервьюер:** Расскажите о себе\n\n**Кандидат:** Я инженер',
        '### Ответ ассистента',
        '| a |\n|---|\n| 1 |\n\n$E=mc^2$',
        '## Обмен 2',
        '**Кандидат:** Ещё',
        '### Ответ ассистента',
        '_Ответа нет._',
        '## Не отправлено',
        '**Интервьюер:** А зарплата?\n\n**Кандидат:** А зарплата _(эхо собеседника)_\n\n**Кандидат:** Ду _(распознаётся)_',
      ].join('\n\n') + '\n',
    );
  });

  it('names the file after the template and the time, without characters file systems refuse', () => {
    expect(exportFileName('Встреча: план/итоги?', new Date(2026, 0, 2, 3, 4))).toBe('Встреча план итоги 2026-01-02 03-04.md');
    expect(exportFileName('', new Date(2026, 0, 2, 3, 4))).toBe('Разговор 2026-01-02 03-04.md');
  });
});
