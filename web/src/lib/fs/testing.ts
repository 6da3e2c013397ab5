/**
 * A folder granted to a fresh korvo-ipc process through the scripted folder picker, with a
 * home and Trash of its own, for tests of code that reaches the disk through the shell.
 */
import { mkdir, mkdtemp, realpath, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { initDatabase } from '$lib/db/migrations';
import { open } from '$lib/platform/dialog';

export interface GrantedFolder {
  ipc: KorvoIpc;
  /** The granted folder; everything below it is reachable. */
  root: string;
  /** The freedesktop Trash of the process's home. */
  trash: string;
  close(): Promise<void>;
}

export { korvoIpcAvailable };

export interface GrantedFolderOptions {
  /** Also migrate the library database. */
  database?: boolean;
  /** Extra environment for the process, given the home folder it runs with. */
  env?: (home: string) => Record<string, string>;
}

/** Starts korvo-ipc and grants it a new empty folder. */
export async function openGrantedFolder(options: GrantedFolderOptions = {}) {
  const tmp = await realpath(await mkdtemp(join(tmpdir(), 'korvo-fs-')));
  const home = join(tmp, 'home');
  const dataHome = join(home, '.local/share');
  const root = join(home, 'Photos');
  await mkdir(dataHome, { recursive: true });
  await mkdir(root);
  const answers = join(tmp, 'answers.json');
  await writeFile(answers, JSON.stringify([root]));
  const ipc = await startKorvoIpc({
    env: {
      HOME: home,
      XDG_DATA_HOME: dataHome,
      KORVO_DIALOG_ANSWERS: answers,
      ...options.env?.(home),
    },
  });
  const close = async () => {
    await ipc.close();
    await rm(tmp, { recursive: true, force: true });
  };
  try {
    if ((await open({ directory: true, recursive: true })) !== root)
      throw new Error('the scripted picker did not answer the folder');
    if (options.database) await initDatabase();
  } catch (e) {
    await close();
    throw e;
  }
  const folder: GrantedFolder = { ipc, root, trash: join(dataHome, 'Trash'), close };
  return folder;
}
