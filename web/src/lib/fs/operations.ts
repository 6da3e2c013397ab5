/** Moving a file to the Trash and renaming a file; neither throws, both answer a result. */
import { messageOf, Result, splitFilename, type App } from '@korvo/core';
import { invoke } from '$lib/bridge';
import { exists, rename } from '$lib/platform/fs-plugin';
import { getFilename, getParentPath, joinPath, toCanonicalPath } from './paths';

export interface RenamedFile {
  /** The canonical path the file now has. */
  path: string;
  /** The name it really got (a suffix may have been added). */
  filename: string;
}

export interface RenameOptions {
  /** Add " (2)", " (3)", ... to the stem while the name is taken; default true. */
  disambiguate?: boolean;
}

const FIRST_SUFFIX = 2;
const LAST_SUFFIX = 99;

/** False only when the file system says the path is gone; an unanswered question counts as there. */
async function stillThere(path: string): Promise<boolean> {
  try {
    return await exists(path);
  } catch {
    return true;
  }
}

/** Moves a file or folder to the Trash; one that is already gone counts as trashed. */
export async function trashFile(path: string): Promise<App.Result> {
  try {
    await invoke('trash_file', { path });
    return Result.ok();
  } catch (e) {
    if (!(await stillThere(path))) return Result.ok();
    return Result.error({ type: 'fs/trash_failed', message: messageOf(e) });
  }
}

// A name that would reach outside its folder or is no name at all.
function isValidName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\0]/.test(name);
}

/** The new name, then its stem with " (2)" to " (99)" before the extension. */
function* candidates(name: string): Generator<string> {
  yield name;
  const [stem, extension] = splitFilename(name);
  for (let n = FIRST_SUFFIX; n <= LAST_SUFFIX; n++) yield `${stem} (${n})${extension}`;
}

/**
 * Renames into the first free candidate. The rename itself never replaces an entry, so a
 * candidate taken between the existence test and the rename (another rename under way in the
 * same folder, say) makes it move on to the next one.
 */
async function renameToFreeName(path: string, folder: string, name: string): Promise<string> {
  for (const candidate of candidates(name)) {
    const target = joinPath(folder, candidate);
    if (await exists(target)) continue;
    try {
      await rename(path, target);
      return candidate;
    } catch (e) {
      if ((await exists(target)) && (await stillThere(path))) continue;
      throw e;
    }
  }
  throw new Error(
    `Cannot disambiguate "${name}": all suffixes (${FIRST_SUFFIX})–(${LAST_SUFFIX}) are taken`,
  );
}

/**
 * Renames a file within its folder. Never replaces another entry: with `disambiguate` (the
 * default) a taken name gets the first free suffix, without it the rename fails.
 */
export async function renameFile(
  path: string,
  newName: string,
  options: RenameOptions = {},
): Promise<App.Result<RenamedFile>> {
  if (!isValidName(newName))
    return Result.error({
      type: 'fs/rename_failed',
      message: `"${newName}" is not a valid file name`,
    });
  try {
    const folder = getParentPath(path);
    let filename = newName;
    if (options.disambiguate ?? true) filename = await renameToFreeName(path, folder, newName);
    else await rename(path, joinPath(folder, newName));
    return Result.ok({ path: toCanonicalPath(joinPath(folder, filename)), filename });
  } catch (e) {
    if (!(await stillThere(path)))
      return Result.error({
        type: 'fs/not_found',
        message: `"${getFilename(path)}" can't be renamed because the file no longer exists`,
      });
    return Result.error({ type: 'fs/rename_failed', message: messageOf(e) });
  }
}
