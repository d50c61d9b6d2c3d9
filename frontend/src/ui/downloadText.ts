// How a download reads on screen, in Russian.

const MEBIBYTE = 1_048_576;

/** Whole megabytes (1 048 576 bytes), rounded: 24 110 855 → "23 МБ". */
export function megabytesText(bytes: number): string {
  return `${Math.round(bytes / MEBIBYTE)} МБ`;
}

/** The share received in whole percent; 100 only when everything has come. */
export function sharePercent(received: number, total: number): number {
  if (total <= 0) return 0;
  if (received >= total) return 100;
  return Math.min(99, Math.round((received / total) * 100));
}

/** "42 %". */
export function shareText(received: number, total: number): string {
  return `${sharePercent(received, total)} %`;
}

/** "осталось 0:12", "осталось 1:02:03"; "осталось …" while not known. */
export function timeLeftText(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return 'осталось …';
  const whole = Math.ceil(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `осталось ${h}:${String(m).padStart(2, '0')}:${s}` : `осталось ${m}:${s}`;
}
