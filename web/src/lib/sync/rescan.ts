/**
 * What changed while nobody watched: a root's tree is walked breadth first, each directory's
 * listing compared with its stored rows, and the differences applied folder by folder, so that
 * the subfolders found in a directory are walked after its rows are up to date.
 */
import { Result, type App } from '@korvo/core';
import pLimit, { type LimitFunction } from 'p-limit';
import { rescanReadDirs, type DirReading, type UnmatchedRow } from '$lib/bridge';
import { query } from '$lib/db/client';
import { belowCondition } from '$lib/db/subtree';
import { getFilename, getParentPath, isAtOrBelow } from '$lib/fs/paths';
import { lstat, type DirEntryWithStatus } from '$lib/platform/fs-plugin';
import { scanEntries, type ScanEntry } from '$lib/fs/scanner';
import { itemFromEntry, syncChanges, type Cancel, type ChangeEvent } from './engine';

/** A stored row as the comparison needs it. */
export interface StoredRecord {
  path: string;
  modifiedAt: string | null;
  size: number | null;
}

// One read for both kinds and several directories; each directory's rows come in the folder
// index's order (row id), as each kind's own read would give them.
const STORED =
  'SELECT parent_path, path, modified_at, size, is_folder FROM photos ' +
  'WHERE parent_path IN (SELECT value FROM json_each(?)) ORDER BY parent_path, rowid';

export interface Stored {
  files: Map<string, StoredRecord>;
  folders: Map<string, StoredRecord>;
}

/** A directory's reading that succeeded. */
type Listed = Exclude<DirReading, { error: string }>;

// Directories compared together: their changes go to one `syncChanges` call, which writes them
// several to a statement. A directory is queued only once its parent's changes are applied, so
// no two directories of one group lie one below the other and their changes touch disjoint rows.
const GROUP = 64;
// Directories read beyond the group being applied: each read is a round trip that mostly waits.
// Only queued directories are read, so no read sees rows a pending change will still move.
const READ_AHEAD = 64;
// Groups applied together, beside the one being compared.
const GROUPS_APPLYING = 2;
// Directories one native reading takes (their rows in one query, then each listing).
const STORED_DIRS = 16;
const READINGS_IN_FLIGHT = 4;

/**
 * Starts reading the directories natively: their stored rows in one query, then each listing,
 * compared there, so only what differs comes back. The rows are read first, so a row written
 * meanwhile (a folder sync, the watcher) is either listed or not known, and never taken for one
 * whose file has gone. A directory that cannot be listed has its error as its reading; a
 * failure of the whole reading (the rows' query) rejects each directory's.
 */
function startReading(
  dirs: readonly string[],
  limit: LimitFunction,
  cancel: Cancel,
): Promise<DirReading>[] {
  const read = limit(() => {
    cancel?.throwIfAborted();
    return rescanReadDirs(dirs, STORED);
  });
  return dirs.map((_, k) => {
    const one = read.then((all) => all[k] as DirReading);
    // Read ahead of a walk that may stop first: a failure is seen when the directory's turn comes.
    one.catch(() => {});
    return one;
  });
}

/**
 * Whether a known file is read again: its time changed, or its row has no size or time (it was
 * never read from the file as it is). A time that moved at the same size still means the
 * content may have changed (an edit in place), so the row is read again rather than left
 * describing the old content.
 */
function isUpdated(time: string | undefined, record: StoredRecord): boolean {
  return (
    time !== undefined &&
    (record.modifiedAt === null || record.size === null || time !== record.modifiedAt)
  );
}

/**
 * A directory's changes from a native reading, which already left out the entries as stored
 * (their rows matched), and its subfolders in listing order.
 */
export function readingChanges(
  dir: string,
  { differing, folders, files, storedFolders }: Listed,
): { changes: ChangeEvent[]; subfolders: ScanEntry[] } {
  const records = (rows: readonly UnmatchedRow[]) =>
    new Map(rows.map(([path, modifiedAt, size]) => [path, { path, modifiedAt, size }]));
  const listedFolders = folders.map((name) => ({
    name,
    isDirectory: true,
    isFile: false,
    isSymlink: false,
  }));
  return changesOf(dir, differing, listedFolders, records(files), records(storedFolders));
}

/** A directory's changes from its differing entries and unmatched rows, and its subfolders. */
function changesOf(
  dir: string,
  differing: readonly DirEntryWithStatus[],
  listedFolders: readonly DirEntryWithStatus[],
  files: ReadonlyMap<string, StoredRecord>,
  folders: ReadonlyMap<string, StoredRecord>,
): { changes: ChangeEvent[]; subfolders: ScanEntry[] } {
  const same = differing.length === 0 && files.size === 0 && folders.size === 0;
  return {
    changes: same ? [] : compareDirectory(dir, scanEntries(dir, differing), files, folders),
    subfolders: scanEntries(dir, listedFolders),
  };
}

/**
 * One directory's changes: adds and updates in listing order, then the stored entries no longer
 * listed, files before folders, each either a rename of the first add with the same known size
 * and modification time (a rename keeps both; size alone would hand one photo's metadata and
 * analysis to another), taking that add's place, or a delete.
 */
export function compareDirectory(
  dir: string,
  entries: readonly ScanEntry[],
  files: ReadonlyMap<string, StoredRecord>,
  folders: ReadonlyMap<string, StoredRecord>,
): ChangeEvent[] {
  const leftFiles = new Map(files);
  const leftFolders = new Map(folders);
  const changes: ChangeEvent[] = [];

  for (const entry of entries) {
    const stored = entry.isFolder ? leftFolders : leftFiles;
    const record = stored.get(entry.path);
    if (!record) {
      changes.push({ type: 'add', item: itemFromEntry(entry, dir) });
    } else {
      if (!entry.isFolder && isUpdated(entry.modifiedAt, record))
        changes.push({ type: 'update', item: itemFromEntry(entry, dir) });
    }
    stored.delete(entry.path);
  }

  for (const record of [...leftFiles.values(), ...leftFolders.values()]) {
    const index =
      record.size === null || record.modifiedAt === null
        ? -1
        : changes.findIndex(
            (c) =>
              c.type === 'add' &&
              c.item.size === record.size &&
              c.item.modifiedAt === record.modifiedAt,
          );
    if (index >= 0) {
      const add = changes[index] as ChangeEvent;
      changes[index] = { type: 'rename', item: add.item, previousPath: record.path };
    } else {
      // A file that became a folder (or the reverse): its delete goes before the add of the
      // same path, which a later change of that path would otherwise cancel.
      const sameAdd = changes.findIndex((c) => c.type === 'add' && c.item.path === record.path);
      changes.splice(sameAdd >= 0 ? sameAdd : changes.length, 0, {
        type: 'delete',
        item: {
          path: record.path,
          filename: getFilename(record.path),
          isFolder: false,
          parentPath: dir,
        },
      });
    }
  }
  return changes;
}

/** A deletion of a stored path, with the minimal item. */
function deletion(path: string): ChangeEvent {
  return {
    type: 'delete',
    item: { path, filename: getFilename(path), isFolder: false, parentPath: getParentPath(path) },
  };
}

/** Whether a folder is on disk now (its own status: a link is not). */
export async function isFolderNow(path: string): Promise<boolean> {
  try {
    return (await lstat(path)).isDirectory;
  } catch {
    return false;
  }
}

/**
 * The folders below the root that hold rows but were not walked, topmost only: no listing
 * reaches them (their own row is gone too, or was never written), so the comparison never
 * sees their rows. Nothing below a folder that could not be listed counts.
 */
async function unreachedFolders(
  rootPath: string,
  walked: ReadonlySet<string>,
  skipped: readonly string[],
  cancel: Cancel,
): Promise<string[]> {
  cancel?.throwIfAborted();
  const below = belowCondition(rootPath, 'parent_path');
  const parents = await query<{ parentPath: string }>(
    `SELECT DISTINCT parent_path FROM photos WHERE ${below.sql}`,
    below.params,
    ['parentPath'],
  );
  const tops = new Set<string>();
  for (const { parentPath } of parents) {
    if (walked.has(parentPath) || skipped.some((dir) => isAtOrBelow(parentPath, dir))) continue;
    let top = parentPath;
    while (!walked.has(getParentPath(top)) && getParentPath(top) !== top) top = getParentPath(top);
    if (walked.has(getParentPath(top))) tops.add(top);
  }
  return [...tops];
}

type Applied = App.Result<unknown> | undefined;

function failed(applied: Applied): applied is App.Result<unknown> & { ok: false } {
  return applied !== undefined && !applied.ok;
}

/**
 * Brings a root's whole tree up to date; the result is the number of changes applied. Once
 * `cancel` is raised it writes nothing more and rejects with its reason.
 */
export async function rescanRoot(rootPath: string, cancel?: Cancel): Promise<App.Result<number>> {
  const queue = [rootPath];
  const walked = new Set<string>();
  const skipped: string[] = [];
  const readings = new Map<number, Promise<DirReading>>();
  const native = pLimit(READINGS_IN_FLIGHT);
  let read = 0;
  const readUpTo = (end: number) => {
    for (const stop = Math.min(queue.length, end); read < stop;) {
      const dirs = queue.slice(read, Math.min(stop, read + STORED_DIRS));
      for (const [k, reading] of startReading(dirs, native, cancel).entries())
        readings.set(read + k, reading);
      read += dirs.length;
    }
  };

  // Groups whose changes are being applied while the next group is read and compared; their
  // rows are disjoint, so they may be applied together. A group's subfolders are queued once its
  // changes are applied, in group order, so the walk keeps its order.
  const applying: { done: Promise<Applied>; changes: number; subfolders: ScanEntry[][] }[] = [];
  let count = 0;
  const settleOldest = async () => {
    const { done, changes, subfolders } = applying.shift() as (typeof applying)[number];
    const applied = await done;
    if (failed(applied)) return applied;
    count += changes;
    for (const entries of subfolders)
      for (const entry of entries) if (entry.isFolder) queue.push(entry.path);
    return undefined;
  };

  for (let next = 0; next < queue.length || applying.length > 0;) {
    if (next === queue.length || applying.length >= GROUPS_APPLYING) {
      const failure = await settleOldest();
      if (failure) return Result.error(failure.error);
      continue;
    }
    const end = Math.min(queue.length, next + GROUP);
    readUpTo(end + READ_AHEAD);
    const changes: ChangeEvent[] = [];
    const subfolders: ScanEntry[][] = [];
    for (let k = next; k < end; k++) {
      const dir = queue[k] as string;
      const reading = await (readings.get(k) as Promise<DirReading>);
      readings.delete(k);
      if ('error' in reading) {
        if (k === 0) return Result.error({ type: 'sync/rescan_failed', message: reading.error });
        console.warn(`[rescan] skipping inaccessible folder ${dir}: ${reading.error}`);
        skipped.push(dir);
        continue;
      }
      walked.add(dir);
      const found = readingChanges(dir, reading);
      changes.push(...found.changes);
      subfolders.push(found.subfolders);
    }
    const done = changes.length > 0 ? syncChanges(changes, cancel) : Promise.resolve(undefined);
    // Seen when the group is settled.
    done.catch(() => {});
    applying.push({ done, changes: changes.length, subfolders });
    next = end;
  }

  // A folder made since its parent was walked (and synced by someone) is left alone.
  const orphans: ChangeEvent[] = [];
  for (const folder of await unreachedFolders(rootPath, walked, skipped, cancel))
    if (!(await isFolderNow(folder))) orphans.push(deletion(folder));
  if (orphans.length > 0) {
    const applied = await syncChanges(orphans, cancel);
    if (!applied.ok) return Result.error(applied.error);
    count += orphans.length;
  }
  console.log(`[rescan] ${rootPath}: ${count} change(s) in ${queue.length} folder(s)`);
  return Result.ok(count);
}
