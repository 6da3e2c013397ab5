/** Which item the carousel shows and where its buttons lead. */
import type { Item } from '$lib/db/photo-columns';

/** The current item's place, or the first item's when none is current; -1 for an empty list. */
export function shownIndex(items: readonly Item[], currentId: string | undefined): number {
  if (items.length === 0) return -1;
  const index = currentId === undefined ? -1 : items.findIndex((i) => i.path === currentId);
  return index >= 0 ? index : 0;
}

/** One step from `index`, wrapping at both ends. */
export function stepFrom(index: number, count: number, by: 1 | -1): number {
  if (count === 0) return -1;
  return (((index + by) % count) + count) % count;
}
