/** Opening an item from a view: entering a folder, or a file in its default application. */
import type { Item } from '$lib/db/photo-columns';
import { gotoFolder } from '$lib/navigation/url';
import { openPath } from '$lib/platform/opener';
import { toast } from '$lib/toast';

/** Asks for one folder to be synced with the disk (the root manager's `syncCurrentFolder`). */
export type FolderSync = (path: string) => void | Promise<void>;

/**
 * A folder is entered and then synced; a file opens in the system's default application. A
 * failure to open is logged and shown, never swallowed.
 */
export async function openItem(item: Item, syncFolder?: FolderSync): Promise<void> {
  if (item.isFolder) {
    await gotoFolder(item.path);
    try {
      await syncFolder?.(item.path);
    } catch (e) {
      console.error('Failed to sync folder:', e);
    }
    return;
  }
  try {
    await openPath(item.path);
  } catch (e) {
    console.error('Failed to open file:', e);
    toast.error('Failed to open file');
  }
}
