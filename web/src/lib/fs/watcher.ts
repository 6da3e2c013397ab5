/**
 * Connects one root to the native watcher and turns its raw events into library changes.
 * Each event is classified on its own as soon as it arrives; the status reads of one event go
 * in its path order, those of different events overlap.
 */
import {
  fsWatchStart,
  fsWatchStop,
  onFsChange,
  onFsWatchError,
  type FsChangeEvent,
  type FsWatchError,
} from '$lib/bridge';
import type { Item } from '$lib/db/photo-columns';
import { mimeFromExtension } from '$lib/items/mime-map';
import { stat } from '$lib/platform/fs-plugin';
import type { ChangeEvent } from '$lib/sync/engine';
import { getFilename, getParentPath, isAtOrBelow, isHiddenBelow, toCanonicalPath } from './paths';
import { isoTime } from './scanner';

/** Receives the changes of one raw event, in order. */
export type OnChanges = (rootPath: string, changes: ChangeEvent[]) => void;

/** Removes both subscriptions, then stops the native watcher. */
export type StopWatching = () => Promise<void>;

/** The item of an entry as its status describes it; nothing for what is neither file nor folder. */
async function itemFromStatus(path: string): Promise<Item | undefined> {
  let info;
  try {
    info = await stat(path);
  } catch {
    return undefined; // gone in the meantime
  }
  if (!info.isFile && !info.isDirectory) return undefined;
  const filename = getFilename(path);
  const item: Item = {
    path,
    filename,
    isFolder: info.isDirectory,
    parentPath: getParentPath(path),
  };
  if (!info.isDirectory) {
    const mimeType = mimeFromExtension(filename);
    if (mimeType !== undefined) item.mimeType = mimeType;
    item.size = info.size;
  }
  const modifiedAt = isoTime(info.mtime);
  if (modifiedAt !== undefined) item.modifiedAt = modifiedAt;
  return item;
}

/** A deletion needs no status: the path is all there is. */
function deletion(path: string): ChangeEvent {
  return {
    type: 'delete',
    item: { path, filename: getFilename(path), isFolder: false, parentPath: getParentPath(path) },
  };
}

/** The library changes one raw event stands for. */
export async function classifyEvent(
  rootPath: string,
  event: FsChangeEvent,
): Promise<ChangeEvent[]> {
  const paths = event.paths.map(toCanonicalPath);
  const hidden = (path: string) => isHiddenBelow(path, rootPath);
  const changes: ChangeEvent[] = [];

  switch (event.kind) {
    case 'create':
    case 'modify': {
      const type = event.kind === 'create' ? 'add' : 'update';
      for (const path of paths) {
        if (hidden(path)) continue;
        const item = await itemFromStatus(path);
        if (item) changes.push({ type, item });
      }
      break;
    }
    case 'remove':
      for (const path of paths) if (!hidden(path)) changes.push(deletion(path));
      break;
    case 'rename': {
      const [first, second] = paths;
      if (first === undefined) break;
      if (second === undefined) {
        // One half: moved in when it is there, moved out (to the Trash, say) when it is not.
        if (hidden(first)) break;
        const item = await itemFromStatus(first);
        changes.push(item ? { type: 'add', item } : deletion(first));
        break;
      }
      // A new name that is hidden takes the entry out of the library as surely as a new place
      // outside the root does: the old row would otherwise stand for a file that is gone.
      if (isAtOrBelow(second, rootPath) && !hidden(second)) {
        const item = await itemFromStatus(second);
        if (item) changes.push({ type: 'rename', item, previousPath: first });
      } else if (!hidden(first)) {
        changes.push(deletion(first));
      }
      break;
    }
  }
  return changes;
}

/**
 * Starts the native watcher for a root (the root's path is its id and its one watched path) and
 * subscribes to its events. Rejects with the command's error when the watcher cannot be
 * started; nothing is subscribed then.
 */
export async function startWatching(rootPath: string, onChanges: OnChanges): Promise<StopWatching> {
  await fsWatchStart(rootPath, [rootPath]);

  const deliver = async (event: FsChangeEvent) => {
    let changes: ChangeEvent[];
    try {
      changes = await classifyEvent(rootPath, event);
    } catch (e) {
      console.warn('[watcher] classifyEvent failed:', e);
      return;
    }
    if (changes.length > 0) onChanges(rootPath, changes);
  };
  // Not awaited: a later event's classification does not wait for an earlier one's reads.
  const handleChange = (event: FsChangeEvent) => {
    if (event.watcherId === rootPath) void deliver(event);
  };
  const handleError = (error: FsWatchError) => {
    if (error.watcherId !== rootPath) return;
    console.error(`[watcher] error for ${rootPath}: ${error.message}`);
  };
  const unlistenChange = await onFsChange(handleChange);
  const unlistenError = await onFsWatchError(handleError);

  return async () => {
    unlistenChange();
    unlistenError();
    await fsWatchStop(rootPath);
  };
}
