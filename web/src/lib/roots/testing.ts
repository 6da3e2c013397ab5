/**
 * A fresh korvo-ipc process with a migrated library, a home and Trash of its own, and scripted
 * dialog answers that a test adds as it goes (the picker's folder, a confirmation's yes or no).
 */
import { appendFile, mkdir, mkdtemp, realpath, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { initDatabase } from '$lib/db/migrations';
import { open } from '$lib/platform/dialog';

export { korvoIpcAvailable };

export interface Library {
  ipc: KorvoIpc;
  /** A folder for the test's photo folders; not granted until picked. */
  home: string;
  /** The freedesktop Trash's files folder of the process's home. */
  trashFiles: string;
  /** Queues the answer of the next dialog. */
  answer(value: string | boolean | null): Promise<void>;
  /** Grants a folder through the scripted picker, as a connected root has been. */
  grant(path: string): Promise<void>;
  close(): Promise<void>;
}

/** `env`: extra environment for the process; `program`: another korvo-ipc (a wrapper, say). */
export async function openLibrary(
  env: Record<string, string> = {},
  program?: string,
): Promise<Library> {
  const tmp = await realpath(await mkdtemp(join(tmpdir(), 'korvo-roots-')));
  const home = join(tmp, 'home');
  const dataHome = join(home, '.local/share');
  await mkdir(dataHome, { recursive: true });
  const answers = join(tmp, 'answers.jsonl');
  await writeFile(answers, '');
  const ipc = await startKorvoIpc({
    program,
    env: { HOME: home, XDG_DATA_HOME: dataHome, KORVO_DIALOG_ANSWERS: answers, ...env },
  });
  const close = async () => {
    await ipc.close();
    await rm(tmp, { recursive: true, force: true });
  };
  const answer = (value: string | boolean | null) =>
    appendFile(answers, `${JSON.stringify(value)}\n`);
  try {
    await initDatabase();
  } catch (e) {
    await close();
    throw e;
  }
  return {
    ipc,
    home,
    trashFiles: join(dataHome, 'Trash/files'),
    answer,
    async grant(path) {
      await answer(path);
      if ((await open({ directory: true, recursive: true })) !== path)
        throw new Error('the scripted picker did not answer the folder');
    },
    close,
  };
}
