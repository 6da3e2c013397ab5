// The file operations against the real shell plugins and GIO's Trash, through korvo-ipc.
import { existsSync, readdirSync } from 'node:fs';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { renameFile, trashFile } from './operations';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from './testing';

describe.skipIf(!korvoIpcAvailable())('file operations over korvo-ipc', () => {
  let folder: GrantedFolder;
  let dir: string;
  let n = 0;

  beforeAll(async () => {
    folder = await openGrantedFolder();
  });
  afterAll(() => folder?.close());
  beforeEach(async () => {
    dir = join(folder.root, `case-${++n}`);
    await mkdir(dir);
  });

  const files = async (names: string[]) => {
    for (const name of names) await writeFile(join(dir, name), name);
  };

  it.each([
    ['y.jpg', ['y.jpg', 'y (2).jpg'], 'y (3).jpg'],
    ['archive.tar.gz', ['archive.tar.gz'], 'archive.tar (2).gz'],
    ['notes', ['notes'], 'notes (2)'],
    ['a (2).jpg', ['a (2).jpg'], 'a (2) (2).jpg'],
    ['free.jpg', [], 'free.jpg'],
  ])('renaming to %s beside %j gives %s', async (name, taken, expected) => {
    await files(['x.jpg', ...taken]);
    const result = await renameFile(join(dir, 'x.jpg'), name);
    expect(result).toEqual({ ok: true, value: { path: join(dir, expected), filename: expected } });
    expect(await readFile(join(dir, expected), 'utf8')).toBe('x.jpg');
    for (const other of taken) expect(await readFile(join(dir, other), 'utf8')).toBe(other);
  });

  it('without disambiguation fails on a taken name and replaces nothing', async () => {
    await files(['x.jpg', 'y.jpg']);
    const result = await renameFile(join(dir, 'x.jpg'), 'y.jpg', { disambiguate: false });
    expect(result.ok).toBe(false);
    expect(result.error?.type).toBe('fs/rename_failed');
    expect(result.error?.message).toMatch(/File exists/);
    expect(await readFile(join(dir, 'y.jpg'), 'utf8')).toBe('y.jpg');
  });

  it('reports a vanished source by its name', async () => {
    for (const disambiguate of [true, false])
      expect(await renameFile(join(dir, 'gone.jpg'), 'new.jpg', { disambiguate })).toEqual({
        ok: false,
        error: {
          type: 'fs/not_found',
          message: '"gone.jpg" can\'t be renamed because the file no longer exists',
        },
      });
  });

  it('refuses names that leave the folder or are no name', async () => {
    await files(['x.jpg']);
    for (const name of ['../x.jpg', 'a/b.jpg', '.', '..', '', 'a\0b'])
      expect((await renameFile(join(dir, 'x.jpg'), name)).error?.type).toBe('fs/rename_failed');
    expect(readdirSync(dir)).toEqual(['x.jpg']);
    expect(existsSync(join(folder.root, 'x.jpg'))).toBe(false);
  });

  it('gives up when every suffix is taken', async () => {
    const taken = ['y.jpg'];
    for (let i = 2; i <= 99; i++) taken.push(`y (${i}).jpg`);
    await files(['x.jpg', ...taken]);
    expect(await renameFile(join(dir, 'x.jpg'), 'y.jpg')).toEqual({
      ok: false,
      error: {
        type: 'fs/rename_failed',
        message: 'Cannot disambiguate "y.jpg": all suffixes (2)–(99) are taken',
      },
    });
    expect(await readFile(join(dir, 'x.jpg'), 'utf8')).toBe('x.jpg');
  });

  it('loses no file when renames into one folder race for the same names', async () => {
    const sources = Array.from({ length: 12 }, (_, i) => `src-${i}.jpg`);
    await files(['photo.jpg', ...sources]);
    const results = await Promise.all(sources.map((s) => renameFile(join(dir, s), 'photo.jpg')));
    expect(results.every((r) => r.ok)).toBe(true);
    const got = results.map((r) => r.value!.filename);
    expect(new Set(got).size).toBe(sources.length);
    expect(await readFile(join(dir, 'photo.jpg'), 'utf8')).toBe('photo.jpg');
    for (const [i, r] of results.entries())
      expect(await readFile(r.value!.path, 'utf8')).toBe(sources[i]);
    expect((await readdir(dir)).length).toBe(sources.length + 1);
  });

  it('moves a file to the Trash, and counts one already gone as trashed', async () => {
    await files(['bin.jpg']);
    expect(await trashFile(join(dir, 'bin.jpg'))).toEqual({ ok: true, value: undefined });
    expect(existsSync(join(dir, 'bin.jpg'))).toBe(false);
    expect(await readFile(join(folder.trash, 'files/bin.jpg'), 'utf8')).toBe('bin.jpg');
    expect(await trashFile(join(dir, 'bin.jpg'))).toEqual({ ok: true, value: undefined });
  });

  it('reports a Trash failure with the service text and keeps the file', async () => {
    await files(['keep.jpg']);
    await rm(folder.trash, { recursive: true, force: true });
    await writeFile(folder.trash, 'not a folder');
    try {
      const result = await trashFile(join(dir, 'keep.jpg'));
      expect(result.ok).toBe(false);
      expect(result.error?.type).toBe('fs/trash_failed');
      expect(result.error?.message).not.toBe('');
      expect(await readFile(join(dir, 'keep.jpg'), 'utf8')).toBe('keep.jpg');
    } finally {
      await rm(folder.trash, { force: true });
    }
  });
});
