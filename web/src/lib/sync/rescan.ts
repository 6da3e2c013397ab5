/**
 * What changed while nobody watched: a root's tree is walked breadth first, each directory's
 * listing compared with its stored rows, and the differences applied folder by folder, so that
 * the subfolders found in a directory are walked after its rows are up to date.
 */
import { messageOf, Result, type App } from '@korvo/core';
import { query } from '$lib/db/client';
import { belowCondition } from '$lib/db/subtree';
import { getFilename, getParentPath, isAtOrBelow } from '$lib/fs/paths';
import { lstat } from '$lib/platform/fs-plugin';
import { scanDirectory, type ScanEntry } from '$lib/fs/scanner';
import { itemFromEntry, syncChanges, type Cancel, type ChangeEvent } from './engine';

/** A stored row as the comparison needs it. */
export interface StoredRecord {
  path: string;
  modifiedAt: string | null;
  size: number | null;
}

// One read for both kinds; rows come in the folder index's order, as each kind's own read would
// give them.
const STORED = 'SELECT path, modified_at, size, is_folder FROM photos WHERE parent_path = ?';

interface Stored {
  files: Map<string, StoredRecord>;
  folders: Map<string, StoredRecord>;
}

async function storedRecords(dir: string, cancel: Cancel): Promise<Stored> {
  cancel?.throwIfAborted();
  const rows = await query<StoredRecord & { isFolder: number }>(
    STORED,
    [dir],
    ['path', 'modifiedAt', 'size', 'isFolder'],
  );
  const stored: Stored = { files: new Map(), folders: new Map() };
  for (const { isFolder, ...record } of rows)
    (isFolder ? stored.folders : stored.files).set(record.path, record);
  return stored;
}

/** A directory's listing and stored rows, read ahead of the walk. */
interface Reading {
  entries: Promise<ScanEntry[]>;
  stored: Promise<Stored>;
}

// Directories read ahead while one is compared and applied: each read is a round trip that
// mostly waits. Only directories already queued are read ahead, and a directory is queued only
// once its parent's changes are applied, so no read sees rows a pending change will still move.
const READ_AHEAD = 8;

function startReading(dir: string, cancel: Cancel): Reading {
  const reading = { entries: scanDirectory(dir), stored: storedRecords(dir, cancel) };
  // Read ahead of a walk that may stop first: a failure is seen when the directory's turn comes.
  reading.entries.catch(() => {});
  reading.stored.catch(() => {});
  return reading;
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
      const timesDiffer =
        entry.modifiedAt !== undefined &&
        record.modifiedAt !== null &&
        entry.modifiedAt !== record.modifiedAt;
      const sameKnownSize =
        entry.size !== undefined && record.size !== null && entry.size === record.size;
      if (!entry.isFolder && timesDiffer && !sameKnownSize)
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
async function isFolderNow(path: string): Promise<boolean> {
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

/**
 * Brings a root's whole tree up to date; the result is the number of changes applied. Once
 * `cancel` is raised it writes nothing more and rejects with its reason.
 */
export async function rescanRoot(rootPath: string, cancel?: Cancel): Promise<App.Result<number>> {
  const queue = [rootPath];
  const walked = new Set<string>();
  const skipped: string[] = [];
  const readings = new Map<number, Reading>();
  let count = 0;
  for (let next = 0; next < queue.length; next++) {
    const dir = queue[next] as string;
    for (let k = next; k < Math.min(queue.length, next + READ_AHEAD); k++)
      if (!readings.has(k)) readings.set(k, startReading(queue[k] as string, cancel));
    const reading = readings.get(next) as Reading;
    readings.delete(next);
    let entries: ScanEntry[];
    try {
      entries = await reading.entries;
    } catch (e) {
      if (next === 0) return Result.error({ type: 'sync/rescan_failed', message: messageOf(e) });
      console.warn(`[rescan] skipping inaccessible folder ${dir}: ${messageOf(e)}`);
      skipped.push(dir);
      continue;
    }
    walked.add(dir);
    const { files, folders } = await reading.stored;
    const changes = compareDirectory(dir, entries, files, folders);
    if (changes.length > 0) {
      const applied = await syncChanges(changes, cancel);
      if (!applied.ok) return Result.error(applied.error);
      count += changes.length;
    }
    for (const entry of entries) if (entry.isFolder) queue.push(entry.path);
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
