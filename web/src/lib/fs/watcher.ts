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
import { lstat } from '$lib/platform/fs-plugin';
import type { ChangeEvent } from '$lib/sync/engine';
import { toast } from '$lib/toast';
import { getFilename, getParentPath, isAtOrBelow, isHiddenBelow, toCanonicalPath } from './paths';
import { isoTime } from './scanner';

/** Receives the changes of one raw event, in order. */
export type OnChanges = (rootPath: string, changes: ChangeEvent[]) => void;

/** Told when the watcher lost changes it cannot name (its queue overflowed). */
export type OnLost = (rootPath: string) => void;

/**
 * Told of a folder the watcher could not watch or list: its changes may go unseen. `limit` says
 * the system's watch limit was the cause: the folder (and what is below it) stays without a
 * watch for as long as this watcher runs.
 */
export type OnUnreadable = (rootPath: string, folder: string, limit: boolean) => void;

/** Removes both subscriptions, then stops the native watcher. */
export type StopWatching = () => Promise<void>;

/** What an entry's own status says: gone, a file or folder to list, or anything else. */
type Status = { kind: 'gone' } | { kind: 'other' } | { kind: 'entry'; item: Item };

/**
 * The entry's own status, never a link's target: the scanner leaves symbolic links out, so a
 * link (or a device, a FIFO) is never a row.
 */
async function readStatus(path: string): Promise<Status> {
  let info;
  try {
    info = await lstat(path);
  } catch {
    return { kind: 'gone' }; // gone in the meantime
  }
  if (!info.isFile && !info.isDirectory) return { kind: 'other' };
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
  return { kind: 'entry', item };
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
        const status = await readStatus(path);
        if (status.kind === 'entry') changes.push({ type, item: status.item });
        // A link where a row may stand (one replaced a file, say) takes that row away.
        else if (status.kind === 'other') changes.push(deletion(path));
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
        const status = await readStatus(first);
        changes.push(
          status.kind === 'entry' ? { type: 'add', item: status.item } : deletion(first),
        );
        break;
      }
      // A new name that is hidden takes the entry out of the library as surely as a new place
      // outside the root does: the old row would otherwise stand for a file that is gone.
      if (isAtOrBelow(second, rootPath) && !hidden(second)) {
        const status = await readStatus(second);
        if (status.kind === 'entry') {
          changes.push({ type: 'rename', item: status.item, previousPath: first });
          break;
        }
        // Renamed on (or turned into a link) before its status was read: the old path lost
        // its entry all the same, and the later event adds it where it is now.
        if (!hidden(first)) changes.push(deletion(first));
        if (status.kind === 'other') changes.push(deletion(second));
      } else if (!hidden(first)) {
        changes.push(deletion(first));
      }
      break;
    }
  }
  return changes;
}

/** Whether a watch error says the system has no watch left for this user. */
export function isWatchLimitError(message: string): boolean {
  return message.includes("the system's watch limit is reached");
}

/** Whether a watch error says changes were lost without being named. */
export function isOverflowError(message: string): boolean {
  return message.includes('the event queue overflowed');
}

/** The error toast of a root some of whose folders cannot be watched. */
export function toastWatchLimit(rootPath: string): void {
  toast.error(
    `The system's watch limit is reached: changes in some folders of ${rootPath} can take a ` +
      'minute to appear. Raising the system setting fs.inotify.max_user_watches lets Korvo ' +
      'watch them all.',
  );
}

/**
 * Starts the native watcher for a root (the root's path is its id and its one watched path) and
 * subscribes to its events, before the start so that nothing it reports at once is missed.
 * Rejects with the command's error when the watcher cannot be started; nothing stays
 * subscribed then.
 */
export async function startWatching(
  rootPath: string,
  onChanges: OnChanges,
  onLost?: OnLost,
  onUnreadable?: OnUnreadable,
): Promise<StopWatching> {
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
  let limitShown = false;
  const handleError = (error: FsWatchError) => {
    if (error.watcherId !== rootPath) return;
    const limit = isWatchLimitError(error.message);
    // Once the limit is reached every further folder meets it: said once.
    if (!limit || !limitShown) console.error(`[watcher] error for ${rootPath}: ${error.message}`);
    if (isOverflowError(error.message)) onLost?.(rootPath);
    if (error.folder !== undefined) onUnreadable?.(rootPath, toCanonicalPath(error.folder), limit);
    if (limit && !limitShown) {
      limitShown = true;
      toastWatchLimit(rootPath);
    }
  };
  const unlistenChange = await onFsChange(handleChange);
  const unlistenError = await onFsWatchError(handleError);
  try {
    await fsWatchStart(rootPath, [rootPath]);
  } catch (e) {
    unlistenChange();
    unlistenError();
    throw e;
  }

  return async () => {
    unlistenChange();
    unlistenError();
    await fsWatchStop(rootPath);
  };
}
