/**
 * Whether the history holds an entry of this run behind the current one. `history.length`
 * cannot tell: it also counts the entries ahead of the current one. The router numbers its
 * entries in `history.state` (one more per new entry, the same for a replacement), so the
 * number at start-up marks the first entry.
 */
const INDEX_KEY = 'sveltekit:history';

let startIndex: number | undefined;

function currentIndex(): number | undefined {
  const state = history.state as Record<string, unknown> | null;
  const index = state?.[INDEX_KEY];
  return typeof index === 'number' ? index : undefined;
}

/** Remembers the first entry; called once when the front end starts, after the router. */
export function captureHistoryStart(): void {
  startIndex ??= currentIndex();
}

export function canGoBack(): boolean {
  const index = currentIndex();
  return index !== undefined && startIndex !== undefined && index > startIndex;
}
