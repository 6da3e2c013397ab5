/**
 * The end of every drained batch of watcher changes. The events say where to look, not what is
 * true: they come late, merged, out of order, or name paths that moved on before their status
 * was read. So every folder a batch touched is synced against a listing of the disk, and a
 * folder that was renamed or arrived is synced with its whole subtree, and a folder whose own
 * status changed (its mode, say) is listed again.
 */
import type { Item } from '$lib/db/photo-columns';
import { getParentPath, isAtOrBelow } from '$lib/fs/paths';
import { syncFolder, syncFolderDeep, type Cancel, type ChangeEvent } from './engine';

/** The folders to sync after a batch: path to whether its subtree goes with it. */
export type TouchedFolders = Map<string, boolean>;

/** The folders a batch of a root's changes touched; nothing outside the root. */
export function touchedFolders(rootPath: string, changes: readonly ChangeEvent[]): TouchedFolders {
  const touched: TouchedFolders = new Map();
  const touch = (folder: string, deep: boolean) => {
    if (!isAtOrBelow(folder, rootPath)) return;
    touched.set(folder, deep || (touched.get(folder) ?? false));
  };
  for (const { type, item, previousPath } of changes) {
    if (item.path !== rootPath) touch(getParentPath(item.path), false);
    if (previousPath !== undefined) touch(getParentPath(previousPath), false);
    if (item.isFolder && (type === 'add' || type === 'rename')) touch(item.path, true);
    // A folder made readable again may hold what no event could name while it was not.
    if (item.isFolder && type === 'update') touch(item.path, false);
  }
  return touched;
}

/** The folders, each after those above it, leaving out what a deep one covers. */
function plan(touched: TouchedFolders): [string, boolean][] {
  const deep = [...touched].filter(([, d]) => d).map(([path]) => path);
  const covered = (path: string) => deep.some((d) => d !== path && isAtOrBelow(path, d));
  return [...touched]
    .filter(([path]) => !covered(path))
    .sort(([a], [b]) => a.length - b.length || (a < b ? -1 : a > b ? 1 : 0));
}

/**
 * Takes out of `unreadable` the folders a sync just listed, and those its listings show gone;
 * `read` are the folders it listed, `items` what it found in them.
 */
function settleUnreadable(
  unreadable: Set<string>,
  read: ReadonlySet<string>,
  items: readonly Item[],
): void {
  const listed = new Set(items.map((item) => item.path));
  for (const folder of unreadable)
    if (read.has(folder) || (read.has(getParentPath(folder)) && !listed.has(folder)))
      unreadable.delete(folder);
}

/**
 * Syncs the touched folders of a root. A folder that can no longer be listed (it went away, or
 * cannot be read) passes the look to its parent; a folder that a sync finds new is synced deep,
 * since nothing may have told of what is inside it (a folder the system has no watch left for,
 * say). Folders that could not be listed are kept in `unreadable`, for the caller to try again;
 * those listed at last, or gone, leave it. Answers the number of entries written as new.
 */
export async function reconcileFolders(
  rootPath: string,
  touched: TouchedFolders,
  cancel?: Cancel,
  unreadable: Set<string> = new Set(),
): Promise<number> {
  const done = new Set<string>();
  const queue = plan(touched);
  let added = 0;
  for (let next = 0; next < queue.length; next++) {
    const [folder, deep] = queue[next] as [string, boolean];
    if (done.has(folder)) continue;
    done.add(folder);
    const arrived: string[] = [];
    const onItem = (item: Item) => {
      added++;
      if (!deep && item.isFolder) arrived.push(item.path);
    };
    const skipped = new Set<string>();
    const result = deep
      ? await syncFolderDeep(rootPath, folder, onItem, undefined, cancel, (f) => skipped.add(f))
      : await syncFolder(rootPath, folder, onItem, undefined, cancel);
    if (!result.ok) {
      unreadable.add(folder);
      if (folder !== rootPath) queue.push([getParentPath(folder), false]);
      continue;
    }
    const read = new Set([folder]);
    if (deep)
      for (const item of result.value)
        if (item.isFolder && !skipped.has(item.path)) read.add(item.path);
    settleUnreadable(unreadable, read, result.value);
    for (const f of skipped) unreadable.add(f);
    for (const path of arrived) queue.push([path, true]);
  }
  return added;
}
