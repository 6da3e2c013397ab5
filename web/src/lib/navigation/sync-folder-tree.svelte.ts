import { untrack } from 'svelte';
import type { FolderTree } from './folder-tree.svelte';

/** Keeps the sidebar tree open down to the folder in the URL. Installed by the browse page. */
export function syncFolderTree(
  folder: () => string | undefined,
  tree: Pick<FolderTree, 'expandToFolder'>,
): void {
  $effect(() => {
    const path = folder();
    if (!path) return;
    untrack(() => {
      tree.expandToFolder(path).catch((e) => {
        console.warn('[navigation] could not open the folder tree at', path, e);
      });
    });
  });
}
