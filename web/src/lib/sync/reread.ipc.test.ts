// The one-time pass over stored photos against a real library and real files over korvo-ipc.
import { mkdir, rename, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { extractExif } from '$lib/bridge';
import { execute, executeBatch, queryOne } from '$lib/db/client';
import { isRecorded, STORED_PHOTOS_REREAD } from '$lib/db/migrations';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { applyExif, syncFolderDeep } from './engine';
import { jpegWithExif } from './exif-fixture';
import { REREAD_RETRY_MS, StoredPhotosReread } from './reread';

const FACTS = 'width, height, taken_at, taken_at_offset, camera, latitude, longitude';
const NAMES = ['width', 'height', 'takenAt', 'takenAtOffset', 'camera', 'latitude', 'longitude'];
const facts = (path: string) =>
  queryOne<Record<string, unknown>>(`SELECT ${FACTS} FROM photos WHERE path = ?`, [path], NAMES);
/** What a read of the file now gives, every fact named. */
async function readNow(path: string): Promise<Record<string, unknown>> {
  const read = applyExif({ path, filename: '', isFolder: false }, await extractExif(path));
  return Object.fromEntries(NAMES.map((name) => [name, read[name as keyof typeof read] ?? null]));
}
const untilDone = async (pass: StoredPhotosReread) => {
  for (let steps = 0; !(await pass.step()); steps++) expect(steps).toBeLessThan(50);
};
/** Steps the pass a good while: past its first round, never past its wait for a retry. */
const steps = async (pass: StoredPhotosReread, count = 20) => {
  for (let k = 0; k < count; k++) expect(await pass.step()).toBe(false);
};
/** Rows an earlier version stored: other dimensions, no position. */
const asStoredBefore = (paths: string[]) =>
  execute(
    'UPDATE photos SET width = 1, height = 2, latitude = NULL, longitude = NULL WHERE path IN (SELECT value FROM json_each(?))',
    [JSON.stringify(paths)],
  );

describe.skipIf(!korvoIpcAvailable())('bringing stored photos up to date', () => {
  let folder: GrantedFolder;
  beforeAll(async () => {
    folder = await openGrantedFolder({ database: true });
  });
  afterAll(() => folder?.close());

  afterEach(async () => {
    await execute('DELETE FROM photos');
    await execute('DELETE FROM _migrations WHERE id = ?', [STORED_PHOTOS_REREAD.id]);
    await executeBatch('DROP TABLE IF EXISTS _stored_photos_reread');
  });

  it('writes what each photo says now, once, and is done only once it read every one', async () => {
    const dir = join(folder.root, 'stored');
    const files: Record<string, Uint8Array | string> = {
      'dated.jpg': jpegWithExif({
        make: 'Canon',
        model: 'Canon EOS R5',
        dateTimeOriginal: '2024:01:15 14:30:45',
        width: 6000,
        height: 4000,
        latitude: 35.675,
        longitude: 139.75,
      }),
      'plain.jpg': jpegWithExif(),
      'same.jpg': jpegWithExif({ make: 'NIKON CORPORATION', model: 'NIKON D850', width: 10 }),
      'gone.jpg': jpegWithExif({ width: 30 }),
      'note.txt': 'not a photo',
    };
    await mkdir(dir);
    for (const [name, content] of Object.entries(files)) await writeFile(join(dir, name), content);
    await syncFolderDeep(folder.root, dir);
    const at = (name: string) => join(dir, name);
    const same = await facts(at('same.jpg'));

    await asStoredBefore([at('dated.jpg'), at('plain.jpg'), at('gone.jpg')]);
    await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'then')", [
      at('dated.jpg'),
    ]);
    // Gone since its row was stored: the sync takes its row away when it sees it.
    await rm(at('gone.jpg'));

    let clock = 0;
    const pass = new StoredPhotosReread(2, () => clock);
    await steps(pass);
    expect(await facts(at('dated.jpg'))).toEqual(await readNow(at('dated.jpg')));
    expect(await facts(at('plain.jpg'))).toEqual(await readNow(at('plain.jpg')));
    expect(await facts(at('same.jpg'))).toEqual(same);
    expect(await facts(at('gone.jpg'))).toMatchObject({ width: 1, height: 2 });
    // A row it could not read keeps the pass open, until the row is read or gone.
    expect(await isRecorded(STORED_PHOTOS_REREAD)).toBe(false);
    await execute('DELETE FROM photos WHERE path = ?', [at('gone.jpg')]);
    clock += REREAD_RETRY_MS;
    await untilDone(pass);
    // The content is the same: its analysis stays.
    expect(
      await queryOne('SELECT 1 FROM photos_ai WHERE path = ?', [at('dated.jpg')], ['one']),
    ).toBeDefined();
    expect(await isRecorded(STORED_PHOTOS_REREAD)).toBe(true);

    // Once done, never again.
    await execute('UPDATE photos SET width = 1 WHERE path = ?', [at('plain.jpg')]);
    expect(await new StoredPhotosReread(2).step()).toBe(true);
    expect(await facts(at('plain.jpg'))).toMatchObject({ width: 1 });
  });

  it('keeps its place across starts', async () => {
    const dir = join(folder.root, 'place');
    await mkdir(dir);
    const paths = ['1.jpg', '2.jpg', '3.jpg', '4.jpg'].map((name) => join(dir, name));
    for (const [k, path] of paths.entries()) await writeFile(path, jpegWithExif({ width: 10 + k }));
    await syncFolderDeep(folder.root, dir);
    await asStoredBefore(paths);

    expect(await new StoredPhotosReread(2).step()).toBe(false);
    expect(await facts(paths[1] as string)).toMatchObject({ width: 11 });
    // The next start goes on after the photos read so far: these are not read again.
    await asStoredBefore(paths.slice(0, 2));
    await untilDone(new StoredPhotosReread(2));
    expect((await Promise.all(paths.map(facts))).map((f) => f?.width)).toEqual([1, 1, 12, 13]);
  });

  it('reads a photo again whose file moved before its row did, and the photos of a root back from away', async () => {
    const dir = join(folder.root, 'moving');
    await mkdir(dir);
    const photo = join(dir, 'a.jpg');
    const away = join(folder.root, 'away');
    await mkdir(away);
    const there = join(away, 'b.jpg');
    await writeFile(photo, jpegWithExif({ width: 40, height: 30 }));
    await writeFile(there, jpegWithExif({ width: 50, height: 30 }));
    await syncFolderDeep(folder.root, dir);
    await syncFolderDeep(folder.root, away);
    await asStoredBefore([photo, there]);
    // Renamed on disk while the watcher has not moved its row yet; a drive not plugged in.
    const moved = join(dir, 'renamed.jpg');
    await rename(photo, moved);
    await rename(away, `${away}.unplugged`);

    let clock = 0;
    const pass = new StoredPhotosReread(100, () => clock);
    await steps(pass, 5);
    // The watcher moves the row as a rename does: same content, same row.
    await execute('UPDATE photos SET path = ?, filename = ? WHERE path = ?', [
      moved,
      'renamed.jpg',
      photo,
    ]);
    await rename(`${away}.unplugged`, away);
    // Tried again a while later, and at the next start.
    await steps(pass, 5);
    expect(await facts(moved)).toMatchObject({ width: 1 });
    clock += REREAD_RETRY_MS;
    await untilDone(pass);
    expect(await facts(moved)).toMatchObject({ width: 40, height: 30 });
    expect(await facts(there)).toMatchObject({ width: 50, height: 30 });
    expect(await isRecorded(STORED_PHOTOS_REREAD)).toBe(true);
  });
});
