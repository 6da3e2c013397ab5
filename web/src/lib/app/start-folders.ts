/** Folders named on a start's command line, handed to this window by the native side. */
import { onOpenFolder, type OpenFolderEvent } from '$lib/bridge/app';
import { whenEntered } from './root-redirect';

/**
 * Takes each folder once the library is migrated and the first page chosen. Until then no
 * listener is there, so the native side keeps the folder queued and offers it again, instead
 * of the page opening it into a library without its tables or under the welcome redirect.
 */
export function listenForStartFolders(open: (path: string) => unknown): void {
  void whenEntered().then(() => onOpenFolder(({ path }: OpenFolderEvent) => void open(path)));
}
