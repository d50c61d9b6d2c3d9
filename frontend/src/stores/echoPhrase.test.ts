import { describe, expect, it } from 'vitest';
import { isEchoOf } from './echoPhrase';

describe('a microphone phrase taken for the echo of the loopback one', () => {
  const question = 'Расскажите, пожалуйста, о своём последнем проекте.';
  it.each<[string, [string, number], [string, number], boolean]>([
    ['the same words 0.4 s later, in other case and punctuation', [question, 0], ['расскажите пожалуйста о своём последнем проекте', 400], true],
    ['one word differs in eight', ['Какие задачи вы решали на прошлой работе обычно?', 0], ['Какие задачи вы решили на прошлой работе обычно', 900], true],
    ['two words differ in eight', ['Какие задачи вы решали на прошлой работе обычно?', 0], ['Какие задачи мы решили на прошлой работе обычно', 900], false],
    ['the same words exactly 2 s later', [question, 1000], [question, 3000], true],
    ['the same words 2.1 s later', [question, 1000], [question, 3100], false],
    ['a real repeat by the other side a minute later', [question, 0], [question, 60_000], false],
    ['double talk: different words at the same time', [question, 5000], ['Я работал над системой расчёта зарплат', 5000], false],
    ['a short phrase of three words', ['Да, всё верно.', 0], ['Да, всё верно.', 300], false],
    ['the loopback phrase finished after the microphone one', [question, 500], [question, 0], false],
    ['a word repeated counts only as often as both phrases have it', ['так это не так', 0], ['так так так так', 200], false],
    ['one word more than five: the overlap is of the longer phrase', ['Вы готовы начать прямо сейчас?', 0], ['Да, вы готовы начать прямо сейчас', 200], false],
  ])('%s', (_title, [played, playedAt], [heard, heardAt], echo) => {
    expect(isEchoOf({ text: heard, finishedAt: heardAt }, { text: played, finishedAt: playedAt })).toBe(echo);
  });
});
