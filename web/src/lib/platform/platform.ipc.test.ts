// The platform wrappers against the real shell plugins, through the korvo-ipc test program.
import { mkdtemp, mkdir, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import * as dialog from './dialog';
import * as fs from './fs-plugin';
import { platform } from './os';

describe.skipIf(!korvoIpcAvailable())('platform plugins over korvo-ipc', () => {
  let ipc: KorvoIpc;
  let root: string;
  let photos: string;

  beforeAll(async () => {
    root = await mkdtemp(join(tmpdir(), 'korvo-platform-'));
    photos = join(root, 'Photos');
    await mkdir(join(photos, 'Album'), { recursive: true });
    await writeFile(join(photos, 'a.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0x00]));
    await mkdir(join(root, 'Private'));
    await symlink(join(root, 'Private'), join(photos, 'escape'));
    const answers = join(root, 'answers.json');
    await writeFile(answers, JSON.stringify([photos]));
    ipc = await startKorvoIpc({ env: { KORVO_DIALOG_ANSWERS: answers } });
  });

  afterAll(async () => {
    await ipc?.close();
    await rm(root, { recursive: true, force: true });
  });

  it('reaches a folder only once it has been picked', async () => {
    expect(await platform()).toBe('linux');
    await expect(fs.readDir(photos)).rejects.toBe(`forbidden path: ${photos}`);
    expect(
      await dialog.open({ directory: true, recursive: true, title: 'Select a photo folder' }),
    ).toBe(photos);

    const entries = await fs.readDir(photos);
    const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
    expect(Object.keys(byName).sort()).toEqual(['Album', 'a.jpg', 'escape']);
    expect(byName.Album!.isDirectory).toBe(true);
    expect(byName.escape!.isSymlink).toBe(true);
    await expect(fs.readDir(join(photos, 'escape'))).rejects.toMatch(/^forbidden path: /);

    expect([...(await fs.readFile(join(photos, 'a.jpg')))]).toEqual([0xff, 0xd8, 0xff, 0x00]);
    const info = await fs.stat(join(photos, 'a.jpg'));
    expect(info.size).toBe(4);
    expect(info.mtime).toBeInstanceOf(Date);

    await writeFile(join(photos, 'b.jpg'), 'b');
    await expect(fs.rename(join(photos, 'a.jpg'), join(photos, 'b.jpg'))).rejects.toMatch(
      /File exists/,
    );
    await fs.rename(join(photos, 'a.jpg'), join(photos, 'c.jpg'));
    expect(await fs.exists(join(photos, 'a.jpg'))).toBe(false);
    expect(await fs.exists(join(photos, 'c.jpg'))).toBe(true);
  });
});
