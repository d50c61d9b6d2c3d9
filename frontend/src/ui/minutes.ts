const plural = new Intl.PluralRules('ru-RU');

/** A balance in minutes as Russian text: "1 минута", "3 минуты", "5 минут"; missing or zero is "0 минут". */
export function minutesText(balance: number | null | undefined): string {
  if (!balance) return '0 минут';
  switch (plural.select(balance)) {
    case 'one':
      return `${balance} минута`;
    case 'few':
      return `${balance} минуты`;
    default:
      return `${balance} минут`;
  }
}
