import { describe, expect, it } from 'vitest';
import { megabytesText, shareText, timeLeftText } from './downloadText';

describe('download texts', () => {
  it.each([
    [24_110_855, '23 МБ'],
    [0, '0 МБ'],
    [1_572_864, '2 МБ'],
    [1_572_863, '1 МБ'],
  ])('%i bytes → %s', (bytes, text) => {
    expect(megabytesText(bytes)).toBe(text);
  });

  it.each([
    [0, 100, '0 %'],
    [42, 100, '42 %'],
    [41.99999, 100, '42 %'],
    [999, 1000, '99 %'],
    [1000, 1000, '100 %'],
    [1200, 1000, '100 %'],
    [5, 0, '0 %'],
  ])('%i of %i → %s', (received, total, text) => {
    expect(shareText(received, total)).toBe(text);
  });

  it.each<[number | null, string]>([
    [null, 'осталось …'],
    [Number.NaN, 'осталось …'],
    [0, 'осталось 0:00'],
    [11.2, 'осталось 0:12'],
    [59, 'осталось 0:59'],
    [60, 'осталось 1:00'],
    [3599, 'осталось 59:59'],
    [3723, 'осталось 1:02:03'],
  ])('%s s left → %s', (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });
});
