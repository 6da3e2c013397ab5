/** A shown folder that another program removed: the view moves to the nearest one still there. */
import { messageOf } from '@korvo/core';
import { getFilename, getParentPath, isAtOrBelow } from '$lib/fs/paths';
import { exists } from '$lib/platform/fs-plugin';

export interface FolderInstead {
  /** The nearest folder above the gone one that is on the disk; the root at the highest. */
  folder: string;
  /** What the view says: which folder went and which one it shows now. */
  message: string;
}

function label(path: string, rootPath: string, rootName: string): string {
  return path === rootPath ? rootName : getFilename(path);
}

/**
 * Where the view goes when `folder`, below the connected folder `rootPath`, is no longer on the
 * disk. Nothing while it is there, for the root itself (a missing root is the roots' matter),
 * and when the disk cannot tell (a refused or failed check): the view then stays.
 */
export async function folderInsteadOf(
  folder: string,
  rootPath: string,
  rootName: string,
): Promise<FolderInstead | undefined> {
  if (folder === rootPath || !isAtOrBelow(folder, rootPath)) return undefined;
  try {
    if (await exists(folder)) return undefined;
    let parent = getParentPath(folder);
    while (parent !== rootPath && !(await exists(parent))) parent = getParentPath(parent);
    return {
      folder: parent,
      message: `"${getFilename(folder)}" is no longer on the disk, so "${label(parent, rootPath, rootName)}" is shown instead`,
    };
  } catch (e) {
    console.warn(`[browse] could not check whether ${folder} is still there: ${messageOf(e)}`);
    return undefined;
  }
}
