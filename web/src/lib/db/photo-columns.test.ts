import { describe, expect, it } from 'vitest';
import { mapPhotoRow, PHOTO_COLUMNS, PHOTO_SELECT, type PhotoRowRaw } from './photo-columns';

const bare: PhotoRowRaw = {
  path: '/r/a.jpg',
  filename: 'a.jpg',
  isFolder: 0,
  parentPath: null,
  mimeType: null,
  size: null,
  width: null,
  height: null,
  takenAt: null,
  takenAtOffset: null,
  modifiedAt: null,
  camera: null,
  latitude: null,
  longitude: null,
};

describe('photo columns', () => {
  it('name every selected column in order', () => {
    const selected = PHOTO_SELECT.split(', ').map((c) => c.replace(/^p\./, ''));
    const snake = PHOTO_COLUMNS.map((n) => n.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`));
    expect(selected).toEqual(snake);
  });

  it('map a row to an item: a real boolean, null fields left out, extra fields kept', () => {
    const item = mapPhotoRow(bare);
    expect(item).toEqual({ path: '/r/a.jpg', filename: 'a.jpg', isFolder: false });
    expect(Object.keys(item)).not.toContain('width');

    expect(mapPhotoRow({ ...bare, isFolder: 1 }).isFolder).toBe(true);
    // Zero values are values, not absences.
    expect(mapPhotoRow({ ...bare, width: 0, takenAtOffset: 0, latitude: 0 })).toMatchObject({
      width: 0,
      takenAtOffset: 0,
      latitude: 0,
    });
    expect(mapPhotoRow({ ...bare, distance: 3 })).toEqual({ ...mapPhotoRow(bare), distance: 3 });
  });
});
