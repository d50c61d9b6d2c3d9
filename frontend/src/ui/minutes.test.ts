import { describe, expect, it } from 'vitest';
import { minutesText } from './minutes';

describe('minutesText', () => {
  it.each([
    [undefined, '0 минут'],
    [0, '0 минут'],
    [1, '1 минута'],
    [3, '3 минуты'],
    [5, '5 минут'],
    [11, '11 минут'],
    [21, '21 минута'],
    [22, '22 минуты'],
    [112, '112 минут'],
    [1.5, '1.5 минут'],
  ])('%s → %s', (balance, text) => {
    expect(minutesText(balance)).toBe(text);
  });
});
