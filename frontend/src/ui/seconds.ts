/** A time in milliseconds as Russian text in seconds, to hundredths: 520 → "0,52 с", 12345 → "12,35 с". */
export function secondsText(ms: number): string {
  return `${(Math.max(0, ms) / 1000).toFixed(2).replace('.', ',')} с`;
}
