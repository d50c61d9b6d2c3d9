import { describe, expect, it } from 'vitest';
import { getInitials } from './initials';

describe('getInitials', () => {
  it.each([
    ['two words', 'Иван Петров', 'ИП'],
    ['three words use the first two', 'Анна Мария Сидорова', 'АМ'],
    ['one word', 'Иван', 'И'],
    ['no name', undefined, ''],
    ['null name', null, ''],
    ['empty name', '', ''],
    ['only spaces', '   ', ''],
    ['extra spaces around and between', '  иван    петров  ', 'ИП'],
    ['tabs and newlines as separators', 'john\t\n smith', 'JS'],
    ['lower-case input', 'john smith', 'JS'],
  ])('%s', (_title, name, expected) => {
    expect(getInitials(name)).toBe(expected);
  });
});
