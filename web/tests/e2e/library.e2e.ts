// The library follows the disk in the real program: a connected root is rescanned at start-up
// (a rename made while the program was closed keeps its row), and the file-watcher task brings
// in files copied while it runs and keeps the row of a file renamed then.
import { afterEach, describe, expect, it } from 'vitest';
import { copyFile, mkdir, rename, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  ipc,
  launch,
  makeProfile,
  removeProfile,
  until,
  type Profile,
  type Running,
} from './harness';

async function rows(app: Running, root: string): Promise<Map<string, number>> {
  const answer = await ipc(app.session, 'db_select', {
    sql: 'SELECT path, rowid FROM photos WHERE path >= ? AND path < ? ORDER BY path',
    params: [`${root}/`, `${root}0`],
  });
  if (!answer.ok) throw new Error(answer.error);
  return new Map(answer.value as [string, number][]);
}

describe('the library follows the disk', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;

  afterEach(async () => {
    await app?.stop();
    app = undefined;
    if (profile) await removeProfile(profile);
    profile = undefined;
  });

  it('keeps rows through renames made while closed and while running, and adds copied files', async () => {
    profile = await makeProfile();
    const root = join(profile.home, 'Pictures', 'Trips');
    await mkdir(join(root, 'Day 1'), { recursive: true });
    await writeFile(join(root, 'a.jpg'), 'first photo');
    await writeFile(join(root, 'Day 1', 'b.jpg'), 'second photo');
    const answers = join(profile.root, 'answers.json');
    await writeFile(answers, JSON.stringify([root]));
    const env = { KORVO_DIALOG_ANSWERS: answers };

    // Connected beforehand: the folder granted through the picker and its library row.
    app = await launch(profile, { env });
    expect(
      await ipc(app.session, 'plugin:dialog|open', { directory: true, recursive: true }),
    ).toEqual({ ok: true, value: root });
    expect(
      await ipc(app.session, 'db_execute', {
        sql: 'INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)',
        params: [root, 'Trips', new Date().toISOString()],
      }),
    ).toMatchObject({ ok: true });
    await app.stop();

    // The first start-up rescan indexes the whole tree.
    app = await launch(profile, { env });
    await until('the first index', async () => (await rows(app!, root)).size === 3);
    const before = await rows(app, root);
    await app.stop();

    await rename(join(root, 'a.jpg'), join(root, 'renamed.jpg'));
    app = await launch(profile, { env });
    await until('the rescan', async () => (await rows(app!, root)).has(join(root, 'renamed.jpg')));
    const rescanned = await rows(app, root);
    expect(rescanned.get(join(root, 'renamed.jpg'))).toBe(before.get(join(root, 'a.jpg')));
    expect(rescanned.has(join(root, 'a.jpg'))).toBe(false);

    // While it runs: copies come in through the watcher and the task's drain.
    const outside = join(profile.home, 'Downloads');
    await mkdir(outside);
    for (const name of ['c.jpg', 'd.jpg', 'e.jpg']) {
      await writeFile(join(outside, name), `photo ${name}`);
      await copyFile(join(outside, name), join(root, 'Day 1', name));
    }
    await until('the copied files', async () => (await rows(app!, root)).size === 6);
    const copied = await rows(app, root);
    const id = copied.get(join(root, 'Day 1', 'c.jpg'));
    expect(id).toBeDefined();

    await rename(join(root, 'Day 1', 'c.jpg'), join(root, 'Day 1', 'c renamed.jpg'));
    await until('the rename', async () =>
      (await rows(app!, root)).has(join(root, 'Day 1', 'c renamed.jpg')),
    );
    const after = await rows(app, root);
    expect(after.get(join(root, 'Day 1', 'c renamed.jpg'))).toBe(id);
    expect(after.has(join(root, 'Day 1', 'c.jpg'))).toBe(false);
    expect(after.size).toBe(6);
  });
});
