/** The suggestions of the name field and the movement of its highlight. */

export const MAX_SUGGESTIONS = 5;

/**
 * The known names that contain the typed text without being it (letter case aside), in their
 * loaded order, at most `MAX_SUGGESTIONS`.
 */
export function nameSuggestions(value: string, names: readonly string[]): string[] {
  const q = value.trim().toLowerCase();
  if (!q || names.length === 0) return [];
  const found: string[] = [];
  for (const name of names) {
    const lower = name.toLowerCase();
    if (lower === q || !lower.includes(q)) continue;
    found.push(name);
    if (found.length === MAX_SUGGESTIONS) break;
  }
  return found;
}

/** The highlight after Arrow Down or Arrow Up, wrapping at both ends; none highlighted is -1. */
export function movedHighlight(index: number, count: number, down: boolean): number {
  if (count === 0) return -1;
  if (down) return index < 0 || index >= count - 1 ? 0 : index + 1;
  return index <= 0 ? count - 1 : index - 1;
}

export const SUGGESTIONS_ID = 'name-suggestions';

export function suggestionId(index: number): string {
  return `name-suggestion-${index}`;
}
