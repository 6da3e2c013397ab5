// Why a picture cannot be shown, as the detail panel learns it from the real native side.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Item } from '$lib/db/photo-columns';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { pictureFailure } from './detail-panel';

let folder: GrantedFolder | undefined;

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder();
  await writeFile(join(folder.root, 'broken.png'), 'not a picture');
});
afterAll(() => folder?.close());

function item(name: string, mimeType: string): Item {
  return {
    path: join(folder?.root ?? '', name),
    filename: name,
    isFolder: false,
    mimeType,
    modifiedAt: '1',
  } as Item;
}

describe.skipIf(!korvoIpcAvailable())('pictureFailure', () => {
  it("a thumbnail that fails is explained with the conversion's error", async () => {
    const text = await pictureFailure(item('broken.png', 'image/png'), async () => false);
    expect(text).toMatch(/^This picture cannot be shown: Failed to open image: \S/);
  });

  it('says nothing of a picture that loads, a video, or an item without a picture', async () => {
    let asked = 0;
    const loads = async () => (++asked, true);
    expect(await pictureFailure(item('broken.png', 'image/png'), loads)).toBeUndefined();
    expect(asked).toBe(1);
    const never = async () => false;
    expect(await pictureFailure(item('clip.mp4', 'video/mp4'), never)).toBeUndefined();
    expect(await pictureFailure(item('notes.txt', 'text/plain'), never)).toBeUndefined();
  });
});
