// Directory listings through the real fs plugin, over korvo-ipc.
import { execFileSync } from 'node:child_process';
import { mkdir, readdir, stat, symlink, utimes, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readDir } from '$lib/platform/fs-plugin';
import { scanDirectory } from './scanner';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from './testing';

// The status carries whole milliseconds, cut from the nanoseconds; Node's `mtime` goes through a
// floating-point millisecond count that can round up to the next one.
async function statTime(path: string): Promise<string> {
  const { mtimeNs } = await stat(path, { bigint: true });
  return new Date(Number(mtimeNs / 1_000_000n)).toISOString();
}

describe.skipIf(!korvoIpcAvailable())('scanDirectory over korvo-ipc', () => {
  let folder: GrantedFolder;

  beforeAll(async () => {
    folder = await openGrantedFolder();
  });
  afterAll(() => folder?.close());

  it('lists folders first, then names without regard to case, and leaves out the rest', async () => {
    const dir = join(folder.root, 'mixed');
    await mkdir(join(dir, 'Z'), { recursive: true });
    await mkdir(join(dir, '.hidden-folder'));
    for (const name of ['.DS_Store', 'b.JPG', 'a.jpg', 'README'])
      await writeFile(join(dir, name), name);
    await symlink(join(dir, 'a.jpg'), join(dir, 'link.jpg'));
    await symlink(join(dir, 'Z'), join(dir, 'linked-folder'));
    const when = new Date('2024-03-01T10:20:30.456Z');
    await utimes(join(dir, 'a.jpg'), when, when);

    const entries = await scanDirectory(dir);
    expect(entries).toEqual([
      { path: join(dir, 'Z'), filename: 'Z', isFolder: true },
      {
        path: join(dir, 'a.jpg'),
        filename: 'a.jpg',
        isFolder: false,
        size: 5,
        modifiedAt: '2024-03-01T10:20:30.456Z',
        mimeType: 'image/jpeg',
      },
      {
        path: join(dir, 'b.JPG'),
        filename: 'b.JPG',
        isFolder: false,
        size: 5,
        modifiedAt: await statTime(join(dir, 'b.JPG')),
        mimeType: 'image/jpeg',
      },
      {
        path: join(dir, 'README'),
        filename: 'README',
        isFolder: false,
        size: 6,
        modifiedAt: await statTime(join(dir, 'README')),
      },
    ]);
  });

  it('keeps the listing order of names equal but for case and accents', async () => {
    const dir = join(folder.root, 'accents');
    await mkdir(dir);
    for (const name of ['Émile.jpg', 'emile.jpg', 'EMILE.jpg', 'd.jpg', 'f.jpg'])
      await writeFile(join(dir, name), '');
    const listed = (await readDir(dir)).map((e) => e.name).filter((n) => /mile/i.test(n));
    const names = (await scanDirectory(dir)).map((e) => e.filename);
    expect(names).toEqual(['d.jpg', ...listed, 'f.jpg']);
    expect((await readdir(dir)).length).toBe(5);
  });

  it('lists a folder whose path is longer than the kernel takes in one call', async () => {
    // 17 names of 242 bytes: the deepest folder's path passes 4096 bytes. Made one folder at a
    // time from the one above, as no single call can name it (the shell cannot go there either).
    const name = 'd'.repeat(242);
    const chain = Array.from({ length: 17 }, () => name);
    const top = join(folder.root, 'deep');
    await mkdir(top);
    try {
      execFileSync('python3', [
        '-c',
        'import os, sys\nos.chdir(sys.argv[1])\nfor _ in range(17):\n  os.mkdir(sys.argv[2]); os.chdir(sys.argv[2])\n' +
          "open('a.jpg', 'w').write('abc'); os.mkdir('Inner')",
        top,
        name,
      ]);
      const deepest = join(top, ...chain);
      expect(Buffer.byteLength(deepest)).toBeGreaterThan(4096);
      const entries = await scanDirectory(deepest);
      expect(entries).toMatchObject([
        { path: join(deepest, 'Inner'), filename: 'Inner', isFolder: true },
        { path: join(deepest, 'a.jpg'), filename: 'a.jpg', size: 3, mimeType: 'image/jpeg' },
      ]);
      expect(entries[1]?.modifiedAt).toMatch(/^\d{4}-\d\d-\d\dT/);
      // Still only within the granted folder.
      await expect(scanDirectory(join('/', ...chain))).rejects.toMatch(/forbidden/);
    } finally {
      execFileSync('rm', ['-rf', top]);
    }
  });

  it('rejects with the plugin error when the folder cannot be listed', async () => {
    await expect(scanDirectory(join(folder.root, 'missing'))).rejects.toMatch(
      /^failed to read directory .*missing: No such file or directory$/,
    );
  });
});
