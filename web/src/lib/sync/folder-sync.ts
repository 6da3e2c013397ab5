/**
 * Folder sync: one folder's listing against its rows, or a whole tree breadth first with the
 * next folders read (listing, known rows, EXIF) while one is written.
 */
import { messageOf, Result, type App } from '@korvo/core';
import { ITEMS_MAX } from '$lib/app/config';
import type { Item } from '$lib/db/photo-columns';
import { getFilename } from '$lib/fs/paths';
import { scanDirectory, type ScanEntry } from '$lib/fs/scanner';
import { startEnriching, UNREAD_TIME } from './exif';
import {
  contentDiffers,
  deleteWithDescendants,
  dropAnalyses,
  execute,
  FILE_FULL,
  FILE_METADATA,
  FOLDER,
  now,
  query,
  upsertAll,
  upsertMany,
  UPSERT_BATCH,
  type Cancel,
} from './rows';

/** Where a folder sync reports its progress. */
export interface SyncProgressSession {
  addTotal(count: number): void;
  increment(): void;
  setDetail(text: string): void;
  finish(): void;
}

export type OnItem = (item: Item) => void;

/** Folders of a deep sync read (listing, known rows, EXIF) while an earlier one is written. */
export const FOLDERS_AHEAD = 2;

/** The item of a listed entry, with its folder as `parentPath` and no EXIF fields. */
export function itemFromEntry(entry: ScanEntry, parentPath: string): Item {
  const item: Item = {
    path: entry.path,
    filename: entry.filename,
    isFolder: entry.isFolder,
    parentPath,
  };
  if (entry.mimeType !== undefined) item.mimeType = entry.mimeType;
  if (entry.size !== undefined) item.size = entry.size;
  if (entry.modifiedAt !== undefined) item.modifiedAt = entry.modifiedAt;
  return item;
}

/** A known row of the folder, with the columns a metadata upsert would write. */
interface KnownRow {
  path: string;
  mimeType: string | null;
  size: number | null;
  modifiedAt: string | null;
}

/** Whether the metadata upsert of a listed item would leave its row as it is but for the visit time. */
function unchanged(item: Item, row: KnownRow): boolean {
  if (item.isFolder) return row.modifiedAt === (item.modifiedAt ?? null);
  return (
    row.size === (item.size ?? null) &&
    row.modifiedAt === (item.modifiedAt ?? null) &&
    row.mimeType === (item.mimeType ?? null)
  );
}

/** The visit time of rows that are otherwise as listed: one statement for all of them. */
async function touchRows(paths: readonly string[], cancel: Cancel): Promise<void> {
  if (paths.length === 0) return;
  await execute(
    cancel,
    'UPDATE photos SET updated_at = ? WHERE path IN (SELECT value FROM json_each(?))',
    [now(), JSON.stringify(paths)],
  );
}

/**
 * Writes the added files as their enrichment comes: whatever was enriched while the last
 * statement ran goes into the next one. `onItem` and the progress follow each statement, in the
 * order the files' enrichment finished. Rejects, once every other file is written, with the
 * first failure.
 */
async function writeAddedFiles(
  enriching: readonly Promise<Item[]>[],
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
): Promise<Item[]> {
  const written: Item[] = [];
  const pending: Item[] = [];
  let failure: { error: unknown } | undefined;
  // One writer at a time; it ends (and says so at once) only when nothing is pending.
  let draining = false;
  let writer: Promise<void> = Promise.resolve();

  const drain = async () => {
    try {
      // Groups already enriched join the first statement.
      await null;
      while (pending.length > 0) {
        const batch = pending.splice(0, UPSERT_BATCH);
        const result = await upsertMany(FILE_FULL, batch, cancel);
        for (const item of result.written) {
          written.push(item);
          progress?.increment();
          onItem?.(item);
        }
        if (result.failure) failure ??= result.failure;
      }
    } finally {
      draining = false;
    }
  };
  await Promise.all(
    enriching.map(async (group) => {
      const items = await group;
      if (cancel?.aborted) return;
      pending.push(...items);
      if (draining) return;
      draining = true;
      writer = drain();
    }),
  );
  await writer;
  if (cancel?.aborted) cancel.throwIfAborted();
  if (failure) throw failure.error;
  return written;
}

/**
 * Known files whose content may have changed: their analysis dropped, then their full rows
 * written from a fresh EXIF read, which starts at once.
 */
async function rewriteFiles(files: readonly Item[], cancel: Cancel): Promise<void> {
  if (files.length === 0) return;
  const enriching = Promise.all(startEnriching(files, false, cancel));
  await dropAnalyses(
    files.map((item) => item.path),
    cancel,
  );
  const enriched = (await enriching).flat();
  cancel?.throwIfAborted();
  await upsertAll(FILE_FULL, enriched, cancel);
}

/** What reading a folder found: its listing sorted against its known rows. */
interface FolderRead {
  knownRows: Map<string, KnownRow>;
  /** Every listed path, those past the cap included. */
  listed: Set<string>;
  existingFolders: Item[];
  existingFiles: Item[];
  addedFolders: Item[];
  addedFiles: Item[];
}

async function readFolder(folder: string, cancel: Cancel): Promise<App.Result<FolderRead>> {
  // Known rows first: a row the watcher writes while a big folder is being listed is then
  // either listed or not known, and never deleted as missing from the listing.
  const known = await query<KnownRow>(
    cancel,
    'SELECT path, mime_type, size, modified_at FROM photos WHERE parent_path = ?',
    [folder],
    ['path', 'mimeType', 'size', 'modifiedAt'],
  );

  let entries: ScanEntry[];
  try {
    entries = await scanDirectory(folder);
  } catch (e) {
    return Result.error({
      type: 'sync/scan_error',
      message: `Failed to scan ${folder}: ${messageOf(e)}`,
    });
  }

  const read: FolderRead = {
    knownRows: new Map(known.map((r) => [r.path, r])),
    // Entries past the cap count as present: they are only left alone.
    listed: new Set(entries.map((e) => e.path)),
    existingFolders: [],
    existingFiles: [],
    addedFolders: [],
    addedFiles: [],
  };
  for (const entry of entries.slice(0, ITEMS_MAX)) {
    const item = itemFromEntry(entry, folder);
    if (read.knownRows.has(item.path))
      (item.isFolder ? read.existingFolders : read.existingFiles).push(item);
    else (item.isFolder ? read.addedFolders : read.addedFiles).push(item);
  }
  return Result.ok(read);
}

async function writeFolder(
  read: FolderRead,
  enrichingAhead: Promise<Item[]>[] | undefined,
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
): Promise<Item[]> {
  const { knownRows, listed, existingFolders, existingFiles, addedFolders, addedFiles } = read;
  for (const path of knownRows.keys())
    if (!listed.has(path)) await deleteWithDescendants(path, cancel);

  // Known entries as listed need only their visit time; the others their listing fields, but
  // a file whose size or time moved is read again: its content may have changed.
  const same: string[] = [];
  const changedFolders: Item[] = [];
  const retyped: Item[] = [];
  const rewritten: Item[] = [];
  for (const listed of [...existingFolders, ...existingFiles]) {
    const row = knownRows.get(listed.path) as KnownRow;
    // Listed without its status, a known file tells nothing of its content: its row is marked
    // to be read again, and keeps what it says until then.
    const unread = !listed.isFolder && listed.size === undefined;
    const item = unread ? { ...listed, modifiedAt: UNREAD_TIME } : listed;
    if (unchanged(item, row)) same.push(item.path);
    else if (item.isFolder) changedFolders.push(item);
    else (!unread && contentDiffers(item, row) ? rewritten : retyped).push(item);
  }
  await touchRows(same, cancel);
  await upsertAll(FOLDER, changedFolders, cancel);
  await upsertAll(FILE_METADATA, retyped, cancel);
  await rewriteFiles(rewritten, cancel);

  const added = addedFolders.length + addedFiles.length;
  if (added > 0) progress?.addTotal(added);
  const folders = await upsertMany(FOLDER, addedFolders, cancel);
  for (const item of folders.written) {
    progress?.increment();
    onItem?.(item);
  }
  if (folders.failure) throw folders.failure.error;

  const enriching = enrichingAhead ?? startEnriching(addedFiles, true, cancel);
  const written = await writeAddedFiles(enriching, onItem, progress, cancel);
  return [...existingFolders, ...existingFiles, ...addedFolders, ...written];
}

/** A folder read before its turn: its listing sorted against its rows, its new files' EXIF. */
interface Prepared {
  read: App.Result<FolderRead>;
  enriching?: Promise<Item[]>[];
}

async function syncFolderNow(
  folder: string,
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
  prepared?: Prepared,
): Promise<App.Result<Item[]>> {
  const read = prepared?.read ?? (await readFolder(folder, cancel));
  if (!read.ok) return read;
  return Result.ok(await writeFolder(read.value, prepared?.enriching, onItem, progress, cancel));
}

// The folder syncs under way, by folder: a second sync of a folder waits for the first, so no
// entry is ever read and written twice at once.
const folderSyncs = new Map<string, Promise<unknown>>();

/** A folder read ahead of its turn, without its lock; stale once a sync of it may have written. */
interface ReadAhead {
  folder: string;
  stale: boolean;
  prepared: Promise<Prepared>;
}

// The reads ahead not yet taken, by folder: a sync of the folder that starts makes them stale.
const readsAhead = new Map<string, Set<ReadAhead>>();

function readAhead(folder: string, cancel: Cancel): ReadAhead {
  const ahead: ReadAhead = {
    folder,
    stale: folderSyncs.has(folder),
    prepared: (async () => {
      const read = await readFolder(folder, cancel);
      return read.ok
        ? { read, enriching: startEnriching(read.value.addedFiles, false, cancel) }
        : { read };
    })(),
  };
  // A failure is met when its turn comes; one whose turn never comes must not go unhandled.
  ahead.prepared.catch(() => {});
  let set = readsAhead.get(folder);
  if (!set) readsAhead.set(folder, (set = new Set()));
  set.add(ahead);
  return ahead;
}

function dropReadAhead(ahead: ReadAhead): void {
  const set = readsAhead.get(ahead.folder);
  set?.delete(ahead);
  if (set?.size === 0) readsAhead.delete(ahead.folder);
}

function syncLocked(
  folder: string,
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
  prepared?: Prepared,
): Promise<App.Result<Item[]>> {
  const start = () => {
    for (const ahead of readsAhead.get(folder) ?? []) ahead.stale = true;
    return syncFolderNow(folder, onItem, progress, cancel, prepared);
  };
  const before = folderSyncs.get(folder);
  const run = before ? before.then(start) : start();
  const settled = run.then(
    () => {},
    () => {},
  );
  folderSyncs.set(folder, settled);
  void settled.then(() => {
    if (folderSyncs.get(folder) === settled) folderSyncs.delete(folder);
  });
  return run;
}

/**
 * Brings one folder's direct entries up to date: rows of vanished entries deleted, known ones
 * refreshed, new ones read and written, `onItem` and the progress told of each new one. Syncs of
 * the same folder run one after another. Rejects when a statement fails or `cancel` is raised.
 */
export function syncOneFolder(
  folder: string,
  onItem?: OnItem,
  progress?: SyncProgressSession,
  cancel?: Cancel,
): Promise<App.Result<Item[]>> {
  return syncLocked(folder, onItem, progress, cancel);
}

/**
 * Brings one folder's direct entries up to date (the root itself when no folder is given).
 * Once `cancel` is raised the sync writes nothing more and rejects with its reason.
 */
export async function syncFolder(
  rootPath: string,
  folderPath?: string,
  onItem?: OnItem,
  progress?: SyncProgressSession,
  cancel?: Cancel,
): Promise<App.Result<Item[]>> {
  try {
    return await syncOneFolder(folderPath ?? rootPath, onItem, progress, cancel);
  } finally {
    progress?.finish();
  }
}

/**
 * Syncs a folder and every folder below it, breadth first; unreadable subfolders are skipped,
 * and `onSkipped` is told of each. `cancel` as for `syncFolder`. The next folder of the walk is read while one is written, and
 * written after it, so rows, `onItem` and the progress come folder by folder as without.
 */
export async function syncFolderDeep(
  rootPath: string,
  folderPath?: string,
  onItem?: OnItem,
  progress?: SyncProgressSession,
  cancel?: Cancel,
  onSkipped?: (folder: string) => void,
): Promise<App.Result<Item[]>> {
  const start = folderPath ?? rootPath;
  const all: Item[] = [];
  const queue = [start];
  // The folders after the current one, read while it is written, by queue index.
  const ahead = new Map<number, ReadAhead>();
  try {
    for (let next = 0; next < queue.length; next++) {
      const folder = queue[next] as string;
      const name = getFilename(folder);
      if (next > 0) progress?.setDetail(name);
      const early = ahead.get(next);
      ahead.delete(next);
      for (let k = next + 1; k <= next + FOLDERS_AHEAD && k < queue.length; k++)
        if (!ahead.has(k)) ahead.set(k, readAhead(queue[k] as string, cancel));
      let prepared: Prepared | undefined;
      if (early) {
        try {
          prepared = await early.prepared;
        } finally {
          dropReadAhead(early);
        }
        // Another sync of the folder began meanwhile, or waits: the read may be out of date.
        // Nothing runs between this test and the start of the sync below.
        if (early.stale || folderSyncs.has(folder)) prepared = undefined;
      }
      const result = await syncLocked(folder, onItem, progress, cancel, prepared);
      if (!result.ok) {
        if (next === 0) return result;
        console.warn(`[sync] skipping inaccessible folder ${name}: ${result.error.message}`);
        onSkipped?.(folder);
        continue;
      }
      for (const item of result.value) {
        all.push(item);
        if (item.isFolder) queue.push(item.path);
      }
    }
    return Result.ok(all);
  } finally {
    for (const early of ahead.values()) dropReadAhead(early);
    progress?.finish();
  }
}
