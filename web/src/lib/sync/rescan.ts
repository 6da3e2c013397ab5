/**
 * What changed while nobody watched: a root's tree is walked breadth first, each directory's
 * listing compared with its stored rows, and the differences applied folder by folder, so that
 * the subfolders found in a directory are walked after its rows are up to date.
 */
import { messageOf, Result, type App } from '@korvo/core';
import { query } from '$lib/db/client';
import { getFilename } from '$lib/fs/paths';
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
 * listed, files before folders, each either a rename of the first add of the same known size
 * (taking that add's place) or a delete.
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
      record.size === null
        ? -1
        : changes.findIndex((c) => c.type === 'add' && c.item.size === record.size);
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

/**
 * Brings a root's whole tree up to date; the result is the number of changes applied. Once
 * `cancel` is raised it writes nothing more and rejects with its reason.
 */
export async function rescanRoot(rootPath: string, cancel?: Cancel): Promise<App.Result<number>> {
  const queue = [rootPath];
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
      continue;
    }
    const { files, folders } = await reading.stored;
    const changes = compareDirectory(dir, entries, files, folders);
    if (changes.length > 0) {
      const applied = await syncChanges(changes, cancel);
      if (!applied.ok) return Result.error(applied.error);
      count += changes.length;
    }
    for (const entry of entries) if (entry.isFolder) queue.push(entry.path);
  }
  console.log(`[rescan] ${rootPath}: ${count} change(s) in ${queue.length} folder(s)`);
  return Result.ok(count);
}
