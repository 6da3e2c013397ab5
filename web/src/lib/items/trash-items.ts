/** Moving items to the trash from a view, the current item first moving to one that stays. */
import type { Item } from '$lib/db/photo-columns';

/** What trashing needs of the data source. */
export interface TrashSource {
  /** The listed items, in view order. */
  readonly items: readonly Item[];
  trash(items: readonly Item[]): Promise<void>;
}

/** What trashing needs of the selection. */
export interface TrashSelection {
  readonly currentId: string | undefined;
  setCurrent(item: Item): void;
  clear(): void;
}

/**
 * The item to make current when these paths go: the first one after the current item that
 * stays, else the nearest one before it; undefined when none stays.
 */
export function nearestRemaining(
  list: readonly Item[],
  currentId: string,
  leaving: ReadonlySet<string>,
): Item | undefined {
  const at = list.findIndex((item) => item.path === currentId);
  const stays = (item: Item) => !leaving.has(item.path);
  return list.slice(at + 1).find(stays) ?? list.slice(0, Math.max(at, 0)).findLast(stays);
}

/**
 * Moves the current item on when it is among the items, then starts the source's trash
 * without waiting (its failures are the source's: rollback and an error toast).
 */
export function trashItems(
  source: TrashSource,
  selection: TrashSelection,
  items: readonly Item[],
): void {
  if (items.length === 0) return;
  const leaving = new Set(items.map((item) => item.path));
  const current = selection.currentId;
  if (current !== undefined && leaving.has(current)) {
    const next = nearestRemaining(source.items, current, leaving);
    if (next) selection.setCurrent(next);
    else selection.clear();
  }
  source.trash(items).catch((e) => console.error('[trash] trashing failed:', e));
}
