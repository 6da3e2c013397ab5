/**
 * Moves the watcher saw one half of. A folder the system's watch limit left without a watch
 * tells of nothing, so an entry moved from a watched folder into one of those comes as a
 * removal, and one moved the other way as an arrival. Where the same entry is found on the
 * other side, the change becomes the rename it was: the rows, and the analysis they carry, go
 * with the entry instead of being deleted and found anew.
 */
import type { Item } from '$lib/db/photo-columns';
import { subtreesCondition } from '$lib/db/subtree';
import { getFilename, isAtOrBelow } from '$lib/fs/paths';
import { scanDirectory } from '$lib/fs/scanner';
import { lstat } from '$lib/platform/fs-plugin';
import type { ChangeEvent } from './changes';
import { itemFromEntry } from './folder-sync';
import { JSON_LIST, query, type Cancel } from './rows';

/** A row as pairing needs it. */
interface KnownEntry {
  path: string;
  isFolder: number;
  size: number | null;
  modifiedAt: string | null;
}

const COLUMNS = 'path, is_folder, size, modified_at';
const NAMES = ['path', 'isFolder', 'size', 'modifiedAt'];

async function knownRows(
  paths: readonly string[],
  cancel: Cancel,
): Promise<Map<string, KnownEntry>> {
  if (paths.length === 0) return new Map();
  const rows = await query<KnownEntry>(
    cancel,
    `SELECT ${COLUMNS} FROM photos WHERE path IN ${JSON_LIST}`,
    [JSON.stringify(paths)],
    NAMES,
  );
  return new Map(rows.map((row) => [row.path, row]));
}

/**
 * Whether the item is the entry the row stood for, moved: a folder of the same name (what is
 * below it is synced against the disk after the move), or a file of the same name, size and
 * time, as the start-up rescan pairs them.
 */
function sameEntry(item: Item, row: KnownEntry): boolean {
  if (item.filename !== getFilename(row.path) || item.isFolder !== Boolean(row.isFolder))
    return false;
  if (item.isFolder) return true;
  return (
    row.size !== null &&
    row.modifiedAt !== null &&
    item.size === row.size &&
    item.modifiedAt === row.modifiedAt
  );
}

/** The folders, leaving out those below another of them. */
function topmost(folders: ReadonlySet<string>): string[] {
  return [...folders].filter(
    (folder) => ![...folders].some((other) => other !== folder && isAtOrBelow(folder, other)),
  );
}

/**
 * The entries below the folders that have no row, topmost only: what arrived there unseen. A
 * folder that cannot be listed shows nothing.
 */
async function unseenArrivals(folders: ReadonlySet<string>, cancel: Cancel): Promise<Item[]> {
  const arrived: Item[] = [];
  for (let level = topmost(folders); level.length > 0;) {
    const listed: Item[] = [];
    for (const folder of level) {
      try {
        for (const entry of await scanDirectory(folder)) listed.push(itemFromEntry(entry, folder));
      } catch {
        // Its rows stay as they are; the sync of the folder tries it again.
      }
    }
    const known = await knownRows(
      listed.map((item) => item.path),
      cancel,
    );
    level = [];
    for (const item of listed)
      if (!known.has(item.path)) arrived.push(item);
      else if (item.isFolder) level.push(item.path);
  }
  return arrived;
}

/** Whether nothing is at the path now. */
async function isGone(path: string): Promise<boolean> {
  try {
    await lstat(path);
    return false;
  } catch {
    return true;
  }
}

/** The one candidate not yet taken that is the same entry, if there is exactly one. */
function onlyMatch<T>(
  candidates: readonly T[],
  same: (c: T) => boolean,
  taken: Set<T>,
): T | undefined {
  const matches = candidates.filter((c) => !taken.has(c) && same(c));
  return matches.length === 1 ? matches[0] : undefined;
}

/**
 * The changes with each half-seen move between the root's watched folders and `unwatched` (the
 * folders without a watch, each with what is below it) made the rename it was: a removal whose
 * entry arrived unseen below `unwatched`, and an arrival whose row stands below `unwatched` for
 * an entry no longer there. A change with no such entry, or more than one, stays as it is.
 */
export async function pairUnseenMoves(
  changes: readonly ChangeEvent[],
  unwatched: ReadonlySet<string>,
  cancel: Cancel,
): Promise<ChangeEvent[]> {
  if (unwatched.size === 0) return [...changes];
  // Within a batch only the last change of a path counts.
  const last = new Map(changes.map((change, index) => [change.item.path, index]));
  const counts = (index: number) => last.get((changes[index] as ChangeEvent).item.path) === index;
  const removals = [...changes.keys()].filter(
    (k) => counts(k) && (changes[k] as ChangeEvent).type === 'delete',
  );
  const additions = [...changes.keys()].filter(
    (k) => counts(k) && (changes[k] as ChangeEvent).type === 'add',
  );
  if (removals.length === 0 && additions.length === 0) return [...changes];

  const paired = [...changes];
  const rows = await knownRows(
    [...removals, ...additions].map((k) => (changes[k] as ChangeEvent).item.path),
    cancel,
  );

  // Moved out: the removed row's entry is now somewhere below a folder without a watch.
  const removed = removals.filter((k) => rows.has((changes[k] as ChangeEvent).item.path));
  if (removed.length > 0) {
    const arrivals = await unseenArrivals(unwatched, cancel);
    const taken = new Set<Item>();
    for (const k of removed) {
      const { path } = (changes[k] as ChangeEvent).item;
      const row = rows.get(path) as KnownEntry;
      const item = onlyMatch(arrivals, (a) => sameEntry(a, row), taken);
      if (!item) continue;
      taken.add(item);
      paired[k] = { type: 'rename', item, previousPath: path };
    }
  }

  // Moved in: a row below a folder without a watch stands for the entry that arrived.
  const added = additions.filter((k) => !rows.has((changes[k] as ChangeEvent).item.path));
  if (added.length > 0) {
    const names = [...new Set(added.map((k) => (changes[k] as ChangeEvent).item.filename))];
    const below = subtreesCondition(topmost(unwatched));
    const stored = await query<KnownEntry>(
      cancel,
      `SELECT ${COLUMNS} FROM photos WHERE filename IN ${JSON_LIST} AND ${below.sql}`,
      [JSON.stringify(names), ...below.params],
      NAMES,
    );
    const taken = new Set<KnownEntry>();
    for (const k of added) {
      const { item } = changes[k] as ChangeEvent;
      const row = onlyMatch(stored, (r) => sameEntry(item, r), taken);
      if (!row || !(await isGone(row.path))) continue;
      taken.add(row);
      paired[k] = { type: 'rename', item, previousPath: row.path };
    }
  }
  return paired;
}
