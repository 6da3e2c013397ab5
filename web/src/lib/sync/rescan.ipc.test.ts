// The start-up rescan against a real library and real folders over korvo-ipc.
import { mkdir, rename, rm, symlink, utimes, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { execute, query, queryOne } from '$lib/db/client';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { syncFolderDeep } from './engine';
import { jpegWithExif } from './exif-fixture';
import { rescanRoot } from './rescan';

interface Row {
  rowid: number;
  isFolder: number;
  camera: string | null;
  parentPath: string;
}
const row = (path: string) =>
  queryOne<Row>(
    'SELECT rowid, is_folder, camera, parent_path FROM photos WHERE path = ?',
    [path],
    ['rowid', 'isFolder', 'camera', 'parentPath'],
  );

describe.skipIf(!korvoIpcAvailable())('rescan over korvo-ipc', () => {
  let folder: GrantedFolder;
  let n = 0;
  beforeAll(async () => {
    folder = await openGrantedFolder({ database: true });
  });
  afterAll(() => folder?.close());

  /** A fresh root below the granted folder, with the rows of the given files synced. */
  async function syncedRoot(files: Record<string, string | Uint8Array | null>) {
    const root = join(folder.root, `root-${++n}`);
    await mkdir(root);
    for (const [name, content] of Object.entries(files)) {
      if (content === null) await mkdir(join(root, name), { recursive: true });
      else await writeFile(join(root, name), content);
    }
    await syncFolderDeep(root);
    return root;
  }

  it('adds a whole tree to an empty library, then finds nothing more to do', async () => {
    const root = join(folder.root, `root-${++n}`);
    await mkdir(join(root, 'A/B'), { recursive: true });
    await writeFile(join(root, 'A/B/c.jpg'), 'c');
    await writeFile(join(root, 'd.jpg'), 'd');
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 4 });
    expect((await row(join(root, 'A/B/c.jpg')))?.parentPath).toBe(join(root, 'A/B'));
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 0 });
  });

  it('keeps a renamed photo row, EXIF and analysis; a moved photo is deleted and added', async () => {
    const photo = jpegWithExif({ make: 'Canon', model: 'Canon EOS R5' });
    const root = await syncedRoot({ Sub: null, 'a.jpg': photo, 'm.jpg': 'moved away' });
    const before = (await row(join(root, 'a.jpg'))) as Row;
    expect(before.camera).toBe('Canon EOS R5');
    await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'now')", [
      join(root, 'a.jpg'),
    ]);

    await rename(join(root, 'a.jpg'), join(root, 'b.jpg'));
    await rename(join(root, 'm.jpg'), join(root, 'Sub/m.jpg'));
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 3 });

    expect(await row(join(root, 'a.jpg'))).toBeUndefined();
    expect(await row(join(root, 'b.jpg'))).toMatchObject({
      rowid: before.rowid,
      camera: 'Canon EOS R5',
    });
    const ai = await queryOne<{ n: number }>(
      'SELECT count(*) FROM photos_ai WHERE path = ?',
      [join(root, 'b.jpg')],
      ['n'],
    );
    expect(ai?.n).toBe(1);
    expect(await row(join(root, 'm.jpg'))).toBeUndefined();
    expect((await row(join(root, 'Sub/m.jpg')))?.parentPath).toBe(join(root, 'Sub'));
  });

  it('replaces a file that became a folder, and removes a vanished folder with its rows', async () => {
    const root = await syncedRoot({ x: 'file', Gone: null, 'Gone/y.jpg': 'y' });
    await rm(join(root, 'x'));
    await mkdir(join(root, 'x'));
    await rm(join(root, 'Gone'), { recursive: true });
    expect((await rescanRoot(root)).ok).toBe(true);
    expect((await row(join(root, 'x')))?.isFolder).toBe(1);
    expect(await row(join(root, 'Gone'))).toBeUndefined();
    expect(await row(join(root, 'Gone/y.jpg'))).toBeUndefined();
  });

  it("never hands a deleted photo's metadata to another photo of the same size", async () => {
    const canon = jpegWithExif({ make: 'Canon', model: 'Canon EOS R5' });
    const other = jpegWithExif({ make: 'Abcde', model: 'Abcde Fghijk' });
    expect(other.length).toBe(canon.length);
    // The deleted photo's row comes first in the folder's stored order.
    const root = await syncedRoot({ 'deleted.jpg': canon });
    await writeFile(join(root, 'kept.jpg'), other);
    await utimes(join(root, 'deleted.jpg'), new Date(2020, 0, 1), new Date(2020, 0, 1));
    await utimes(join(root, 'kept.jpg'), new Date(2021, 0, 1), new Date(2021, 0, 1));
    await syncFolderDeep(root);
    const kept = (await row(join(root, 'kept.jpg'))) as Row;
    await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'now')", [
      join(root, 'deleted.jpg'),
    ]);
    // While nobody watched: one photo deleted, the other renamed (a rename keeps the time).
    await rm(join(root, 'deleted.jpg'));
    await rename(join(root, 'kept.jpg'), join(root, 'renamed.jpg'));
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 2 });
    expect(await row(join(root, 'renamed.jpg'))).toMatchObject({
      rowid: kept.rowid,
      camera: 'Abcde Fghijk',
    });
    const ai = await queryOne<{ n: number }>(
      'SELECT count(*) FROM photos_ai WHERE path = ?',
      [join(root, 'renamed.jpg')],
      ['n'],
    );
    expect(ai?.n).toBe(0);
  });

  it('reads a photo again that was rewritten at the same size while nobody watched', async () => {
    const canon = jpegWithExif({ make: 'Canon', model: 'Canon EOS R5' });
    const other = jpegWithExif({ make: 'Abcde', model: 'Abcde Fghijk' });
    expect(other.length).toBe(canon.length);
    const root = await syncedRoot({ 'a.jpg': canon });
    await utimes(join(root, 'a.jpg'), new Date(2020, 0, 1), new Date(2020, 0, 1));
    await syncFolderDeep(root);
    await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'now')", [
      join(root, 'a.jpg'),
    ]);
    await writeFile(join(root, 'a.jpg'), other);
    await utimes(join(root, 'a.jpg'), new Date(2021, 0, 1), new Date(2021, 0, 1));
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 1 });
    expect((await row(join(root, 'a.jpg')))?.camera).toBe('Abcde Fghijk');
    const ai = await queryOne<{ n: number }>(
      'SELECT count(*) FROM photos_ai WHERE path = ?',
      [join(root, 'a.jpg')],
      ['n'],
    );
    expect(ai?.n).toBe(0);
  });

  it('removes rows whose folder is gone even when the folder itself has no row', async () => {
    const root = await syncedRoot({
      Keep: null,
      'Keep/k.jpg': 'k',
      'Top/Mid': null,
      'Top/Mid/x.jpg': 'x',
    });
    await execute('DELETE FROM photos WHERE path IN (?, ?)', [
      join(root, 'Top'),
      join(root, 'Top/Mid'),
    ]);
    await rm(join(root, 'Top'), { recursive: true });
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 1 });
    expect(await row(join(root, 'Top/Mid/x.jpg'))).toBeUndefined();
    expect(await row(join(root, 'Keep/k.jpg'))).toBeDefined();
  });

  it('walks a tree of more folders than it compares at once, below them too', async () => {
    const folders = Array.from({ length: 150 }, (_, i) => `F${String(i).padStart(3, '0')}`);
    const files = Object.fromEntries(folders.map((f) => [`${f}/a.jpg`, `${f}-a`]));
    const root = await syncedRoot({
      ...Object.fromEntries(folders.map((f) => [f, null])),
      ...files,
    });
    await writeFile(join(root, 'F005/a.jpg'), 'rewritten, longer');
    await rm(join(root, 'F070/a.jpg'));
    await writeFile(join(root, 'F148/new.jpg'), 'new');
    await mkdir(join(root, 'F149/Sub/Deeper'), { recursive: true });
    await writeFile(join(root, 'F149/Sub/Deeper/s.txt'), 's');
    // An update, a delete, and four adds: a file, a folder, and below it a folder and a file.
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 6 });
    expect(await row(join(root, 'F070/a.jpg'))).toBeUndefined();
    expect((await row(join(root, 'F148/new.jpg')))?.parentPath).toBe(join(root, 'F148'));
    expect((await row(join(root, 'F149/Sub/Deeper/s.txt')))?.parentPath).toBe(
      join(root, 'F149/Sub/Deeper'),
    );
    const rewritten = await queryOne<{ size: number }>(
      'SELECT size FROM photos WHERE path = ?',
      [join(root, 'F005/a.jpg')],
      ['size'],
    );
    expect(rewritten?.size).toBe('rewritten, longer'.length);
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 0 });
  });

  it('leaves hidden entries and links alone, and reads only what moved and rows without a time', async () => {
    const root = await syncedRoot({
      'kept.jpg': 'kept',
      'grown.jpg': 'g',
      'no-time.jpg': 'n',
      'moved.jpg': 'm',
    });
    const at = new Date(2022, 0, 1);
    for (const name of ['kept.jpg', 'grown.jpg', 'no-time.jpg', 'moved.jpg'])
      await utimes(join(root, name), at, at);
    await syncFolderDeep(root);
    await execute('UPDATE photos SET modified_at = NULL WHERE path = ?', [
      join(root, 'no-time.jpg'),
    ]);
    // Another size at the same time: the time alone says a file is read again.
    await writeFile(join(root, 'grown.jpg'), 'grown longer');
    await writeFile(join(root, 'no-time.jpg'), 'rewritten');
    await utimes(join(root, 'grown.jpg'), at, at);
    await utimes(join(root, 'moved.jpg'), new Date(2023, 0, 1), new Date(2023, 0, 1));
    await writeFile(join(root, '.hidden.jpg'), 'h');
    await mkdir(join(root, '.cache'));
    await writeFile(join(root, '.cache/c.jpg'), 'c');
    await symlink(join(root, 'kept.jpg'), join(root, 'link.jpg'));
    await mkdir(join(root, 'Linked'));
    await symlink(join(root, 'Linked'), join(root, 'LinkedAgain'));

    // The new folder, the file whose time moved, and the row that was never read as it is.
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 3 });
    const paths = await query<{ path: string; size: number }>(
      'SELECT path, size FROM photos WHERE parent_path = ? ORDER BY path',
      [root],
      ['path', 'size'],
    );
    expect(paths.map((p) => p.path.slice(root.length + 1))).toEqual([
      'Linked',
      'grown.jpg',
      'kept.jpg',
      'moved.jpg',
      'no-time.jpg',
    ]);
    expect(paths.find((p) => p.path.endsWith('grown.jpg'))?.size).toBe(1);
    expect(paths.find((p) => p.path.endsWith('no-time.jpg'))?.size).toBe('rewritten'.length);
    expect(await rescanRoot(root)).toEqual({ ok: true, value: 0 });
  });

  it('fails for a root that cannot be listed and changes nothing', async () => {
    const missing = join(folder.root, 'missing');
    const result = await rescanRoot(missing);
    expect(result.ok).toBe(false);
    expect(result.error?.type).toBe('sync/rescan_failed');
    expect(result.error?.message).toMatch(/missing/);
    vi.restoreAllMocks();
  });
});
