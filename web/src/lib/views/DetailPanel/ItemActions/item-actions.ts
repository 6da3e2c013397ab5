/** What the detail panel's action row does with the current item, apart from its markup. */
import type { ActionButtonMode } from '$lib/preferences';
import type { Item } from '$lib/db/photo-columns';
import { revealItemInDir } from '$lib/platform/opener';
import { toast } from '$lib/toast';

/** Icon-only buttons wrap in a centred row; labelled ones share equal columns of at least 6 rem. */
export function actionRowClass(mode: ActionButtonMode): string {
  return mode === 'icon'
    ? 'flex flex-wrap items-center justify-center gap-1'
    : 'grid grid-cols-[repeat(auto-fill,minmax(6rem,1fr))] gap-1';
}

/** Trash stands 2 rem apart: after the row's last button, or below the columns. */
export function trashPlacement(mode: ActionButtonMode): string {
  return mode === 'icon' ? 'ml-8' : 'col-span-full mt-8';
}

export function canOpen(item: Item): boolean {
  return !item.isFolder;
}

export function canReveal(item: Item): boolean {
  return !item.isFolder && !!item.parentPath;
}

/** Shows the file in the file manager; a failure is a toast. */
export async function revealInFolder(item: Item): Promise<void> {
  try {
    await revealItemInDir(item.path);
  } catch (e) {
    console.error('Failed to reveal in folder:', e);
    toast.error('Failed to reveal in folder');
  }
}
