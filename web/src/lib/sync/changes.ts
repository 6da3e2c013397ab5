/**
 * Applying a batch of changes from the watcher or the rescan: deletes, renames and cheap
 * updates in list order, then the adds and updates enriched and written in batches.
 */
import { Result, type App } from '@korvo/core';
import { cleanupVec0ForPathPrefix } from '$lib/ai/results';
import type { Item } from '$lib/db/photo-columns';
import { belowCondition } from '$lib/db/subtree';
import { enrichEach } from './exif';
import { syncFolderDeep } from './folder-sync';
import {
  asRowSays,
  contentDiffers,
  deleteAllWithDescendants,
  deleteWithDescendants,
  dropAnalyses,
  execute,
  FILE_FULL,
  FOLDER,
  now,
  queryOne,
  readRow,
  readRows,
  upsertMany,
  UPSERT_BATCH,
  type Cancel,
} from './rows';

/** One change to apply to the library. */
export interface ChangeEvent {
  type: 'add' | 'update' | 'delete' | 'rename';
  item: Item;
  /** The path before a rename. */
  previousPath?: string;
}

/** One rename applied by `syncChanges`. */
export interface PathRename {
  oldPath: string;
  newPath: string;
  isFolder: boolean;
}

const LOG_EVERY = 50;

/** Whether the path or a folder above it is in the set. */
function atOrBelowAny(path: string, folders: ReadonlySet<string>): boolean {
  if (folders.has(path) || folders.has('/')) return true;
  for (let k = path.lastIndexOf('/'); k > 0; k = path.lastIndexOf('/', k - 1))
    if (folders.has(path.slice(0, k))) return true;
  return false;
}

/**
 * The changes whose write (an add, an update, or the add a rename may turn into) a later change
 * makes stale: it touches the same path, or deletes or renames away the path or a folder above
 * it. Without this, a file that lived for a moment would leave a row behind. One pass from the
 * end, so a batch of a whole folder costs no more than its length times the path depth.
 */
function supersededChanges(changes: readonly ChangeEvent[]): Set<number> {
  const superseded = new Set<number>();
  const touched = new Set<string>();
  const removed = new Set<string>();
  for (let i = changes.length - 1; i >= 0; i--) {
    const { type, item, previousPath } = changes[i] as ChangeEvent;
    if (type === 'rename' && previousPath === undefined) continue;
    if (touched.has(item.path) || atOrBelowAny(item.path, removed)) superseded.add(i);
    touched.add(item.path);
    if (type === 'delete') removed.add(item.path);
    if (previousPath !== undefined && type === 'rename') {
      touched.add(previousPath);
      removed.add(previousPath);
    }
  }
  return superseded;
}

/** What phase 2 must still write for a change. */
interface Write {
  item: Item;
  /**
   * The row's analysis describes content the file no longer has; when absent, whether a row at
   * the path does is looked up before the write.
   */
  stale?: boolean;
  /** A folder that arrived whole: everything below it is synced as well. */
  deep?: boolean;
  /** The file's enrichment, when it could start before phase 2. */
  enriched?: Promise<Item>;
}

/**
 * Moves every row below `from` under `to`, rewriting `path` and `parent_path` by exact prefix.
 * A row whose new path is taken (a sync of the folder at its new place got there first) stays
 * behind and is removed with whatever else is left below `from`: the folder is no longer there.
 */
async function moveDescendants(from: string, to: string, cancel: Cancel): Promise<void> {
  const below = belowCondition(from);
  // Lengths counted by SQLite itself, in characters, as `substr` counts them.
  await execute(
    cancel,
    'UPDATE OR IGNORE photos SET path = ? || substr(path, length(?) + 1), ' +
      'parent_path = CASE WHEN parent_path = ? THEN ? ' +
      'ELSE ? || substr(parent_path, length(?) + 1) END, ' +
      `updated_at = ? WHERE ${below.sql}`,
    [to, from, from, to, to, from, now(), ...below.params],
  );
  const left = await queryOne<{ one: number }>(
    cancel,
    `SELECT 1 FROM photos WHERE ${below.sql} LIMIT 1`,
    below.params,
    ['one'],
  );
  if (!left) return;
  cancel?.throwIfAborted();
  await cleanupVec0ForPathPrefix(from);
  await execute(cancel, `DELETE FROM photos WHERE ${below.sql}`, below.params);
}

async function moveOwnRow(item: Item, previousPath: string, cancel: Cancel): Promise<void> {
  await execute(
    cancel,
    'UPDATE photos SET path = ?, filename = ?, parent_path = ?, updated_at = ? WHERE path = ?',
    [item.path, item.filename, item.parentPath ?? null, now(), previousPath],
  );
}

/**
 * Applies one rename; answers what phase 2 must still write: the item when the old path had no
 * row (the rename is an add; a folder that arrives so is synced deep), or when the file at the
 * new path differs in content or type from the row it now has.
 */
async function applyRename(
  item: Item,
  previousPath: string,
  cancel: Cancel,
): Promise<Write | undefined> {
  const old = await readRow(previousPath, cancel);
  const moved = item.path !== previousPath;
  const target = moved ? await readRow(item.path, cancel) : undefined;

  if (!old) {
    // Rows below a folder move even when its own row is missing.
    if (item.isFolder && moved) await moveDescendants(previousPath, item.path, cancel);
    if (!target) return { item, deep: item.isFolder, stale: false };
    // A row already at the new path: put there by the data source's own rename, or the photo
    // a program saved by renaming a temporary file over it. It keeps its id unless the content
    // changed, and then it is read again.
    if (item.isFolder || !contentDiffers(item, target)) return undefined;
    return { item, stale: true };
  }

  // The new path's row (and anything below it) is replaced by the moved one.
  if (target) await deleteWithDescendants(item.path, cancel);
  if (item.isFolder) {
    if (moved) await moveDescendants(previousPath, item.path, cancel);
    await moveOwnRow(item, previousPath, cancel);
    return undefined;
  }
  await moveOwnRow(item, previousPath, cancel);
  const changed = contentDiffers(item, old);
  const typeChanged = (item.mimeType ?? null) !== old.mimeType;
  return changed || typeChanged ? { item, stale: changed } : undefined;
}

/**
 * The updates: a file whose row already has its size, time and type needs nothing; every other
 * update is left for phase 2, marked stale when it has a row. A time that moved means the
 * content may have changed, whatever the size says.
 */
async function applyUpdates(
  items: readonly Item[],
  waiting: Write[],
  cancel: Cancel,
): Promise<void> {
  if (items.length === 0) return;
  const rows = await readRows(
    items.map((item) => item.path),
    cancel,
  );
  for (const item of items) {
    const row = rows.get(item.path);
    if (row && asRowSays(item, row)) continue;
    waiting.push({ item, stale: row !== undefined });
  }
}

/**
 * The paths among the writes whose rows describe other content than their files have now: a
 * write that came without knowing (an add, say, of a file moved in over a photo) is looked up.
 */
async function staleAmong(writes: readonly Write[], cancel: Cancel): Promise<Set<string>> {
  const stale = new Set(writes.filter((w) => w.stale).map((w) => w.item.path));
  const unknown = writes.filter((w) => w.stale === undefined).map((w) => w.item);
  if (unknown.length === 0) return stale;
  const rows = await readRows(
    unknown.map((item) => item.path),
    cancel,
  );
  for (const item of unknown) {
    const row = rows.get(item.path);
    if (row && contentDiffers(item, row)) stale.add(item.path);
  }
  return stale;
}

/**
 * Phase 2: the folders, then the files, enriched a few at a time and written a batch to a
 * statement as their enrichment comes in (a stale file's analysis dropped first). Every write
 * that can be made is made; then the call rejects with the first failure.
 */
async function writeAll(
  writes: readonly Write[],
  cancel: Cancel,
  onWritten?: (n: number) => void,
): Promise<void> {
  const started = performance.now();
  const rate = (n: number) => Math.round(n / Math.max((performance.now() - started) / 1000, 0.001));
  let done = 0;
  const count = (n: number) => {
    const before = done;
    done += n;
    if (n > 0) onWritten?.(n);
    if (Math.floor(done / LOG_EVERY) > Math.floor(before / LOG_EVERY) && done < writes.length)
      console.log(`[sync] wrote ${done}/${writes.length} changes (${rate(done)}/s)`);
  };
  let failure: { error: unknown } | undefined;

  const folders = await upsertMany(
    FOLDER,
    writes.filter((w) => w.item.isFolder).map((w) => w.item),
    cancel,
  );
  count(folders.written.length);
  failure ??= folders.failure;

  const files = writes.filter((w) => !w.item.isFolder);
  const late = enrichEach(
    files.filter((w) => !w.enriched).map((w) => w.item),
    cancel,
  );
  let nextLate = 0;
  const enriched = files.map((w) => w.enriched ?? (late[nextLate++] as Promise<Item>));
  for (let start = 0; start < files.length && !cancel?.aborted; start += UPSERT_BATCH) {
    const batch = files.slice(start, start + UPSERT_BATCH);
    const items = await Promise.all(enriched.slice(start, start + UPSERT_BATCH));
    let keep = items;
    let stale: Set<string> | undefined;
    try {
      stale = await staleAmong(batch, cancel);
      await dropAnalyses([...stale], cancel);
    } catch (e) {
      cancel?.throwIfAborted();
      // Content the analysis no longer describes is not written under it.
      failure ??= { error: e };
      keep = items.filter((item, k) => (stale ? !stale.has(item.path) : batch[k]?.stale === false));
    }
    const written = await upsertMany(FILE_FULL, keep, cancel);
    count(written.written.length);
    failure ??= written.failure;
  }
  cancel?.throwIfAborted();
  console.log(`[sync] wrote ${done} changes (${rate(done)}/s)`);
  if (failure) throw failure.error;
}

/**
 * Applies watcher or rescan changes. Phase 1 runs deletes, renames and the cheap updates in list
 * order (each must see the ones before); phase 2 enriches and writes the adds and updates. The
 * deletes and updates between two renames go together, the deletes first: an update a later
 * delete covers is superseded anyway, and no delete depends on an update. A failing statement
 * rejects the call, and so does a raised `cancel` (before the next statement). `onWritten` hears
 * of each batch of rows written in phase 2, as it lands.
 */
export async function syncChanges(
  changes: readonly ChangeEvent[],
  cancel?: Cancel,
  onWritten?: (n: number) => void,
): Promise<App.Result<PathRename[]>> {
  const superseded = supersededChanges(changes);
  const renames: PathRename[] = [];
  const waiting: Write[] = [];
  // The added files' EXIF is read while the deletes, renames and updates run.
  const adds = changes.filter(
    ({ type, item }, index) => type === 'add' && !item.isFolder && !superseded.has(index),
  );
  const early = new Map(
    enrichEach(
      adds.map((c) => c.item),
      cancel,
    ).map((enriched, k) => [adds[k] as ChangeEvent, enriched]),
  );
  let deletes: string[] = [];
  let updates: Item[] = [];
  const flush = async () => {
    const [d, u] = [deletes, updates];
    deletes = [];
    updates = [];
    await deleteAllWithDescendants(d, cancel);
    await applyUpdates(u, waiting, cancel);
  };

  for (const [index, change] of changes.entries()) {
    const { item } = change;
    switch (change.type) {
      case 'delete':
        deletes.push(item.path);
        break;
      case 'rename': {
        if (change.previousPath === undefined) break;
        await flush();
        const write = await applyRename(item, change.previousPath, cancel);
        renames.push({ oldPath: change.previousPath, newPath: item.path, isFolder: item.isFolder });
        if (write && !superseded.has(index)) waiting.push(write);
        break;
      }
      case 'add': {
        const enriched = early.get(change);
        if (!superseded.has(index)) waiting.push(enriched ? { item, enriched } : { item });
        break;
      }
      case 'update':
        if (!superseded.has(index)) updates.push(item);
        break;
    }
  }
  await flush();

  if (waiting.length > 0) await writeAll(waiting, cancel, onWritten);
  // Folders that arrived whole (renamed in from a name without a row): their rows so far are
  // their own; what is inside them comes from a listing.
  for (const { item } of waiting.filter((w) => w.deep))
    await syncFolderDeep(item.path, item.path, undefined, undefined, cancel);
  return Result.ok(renames);
}
