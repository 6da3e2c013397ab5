// The one-time pass over stored photos against a real library and real files over korvo-ipc.
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { extractExif } from '$lib/bridge';
import { execute, queryOne } from '$lib/db/client';
import { isRecorded, STORED_PHOTOS_REREAD } from '$lib/db/migrations';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { applyExif, syncFolderDeep } from './engine';
import { jpegWithExif } from './exif-fixture';
import { StoredPhotosReread } from './reread';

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

describe.skipIf(!korvoIpcAvailable())('bringing stored photos up to date', () => {
  let folder: GrantedFolder;
  beforeAll(async () => {
    folder = await openGrantedFolder({ database: true });
  });
  afterAll(() => folder?.close());

  it('writes what each photo says now, once, and leaves a row it cannot read as it is', async () => {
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

    // As an earlier version stored them: other dimensions, no position.
    await execute(
      'UPDATE photos SET width = 1, height = 2, latitude = NULL, longitude = NULL WHERE path IN (?, ?, ?)',
      [at('dated.jpg'), at('plain.jpg'), at('gone.jpg')],
    );
    await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'then')", [
      at('dated.jpg'),
    ]);
    // Gone since its row was stored: the sync takes its row away when it sees it.
    await rm(at('gone.jpg'));

    await untilDone(new StoredPhotosReread(2));
    expect(await facts(at('dated.jpg'))).toEqual(await readNow(at('dated.jpg')));
    expect(await facts(at('plain.jpg'))).toEqual(await readNow(at('plain.jpg')));
    expect(await facts(at('same.jpg'))).toEqual(same);
    expect(await facts(at('gone.jpg'))).toMatchObject({ width: 1, height: 2 });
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
});
