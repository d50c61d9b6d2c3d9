/**
 * Avatar initials: the first letter of the first word and of the second word,
 * upper-cased. One word gives one letter; no name gives an empty text.
 */
export function getInitials(name: string | null | undefined): string {
  if (!name) return '';
  const words = name.trim().split(/\s+/u).filter((word) => word !== '');
  return words
    .slice(0, 2)
    .map((word) => (Array.from(word)[0] ?? '').toUpperCase())
    .join('');
}
