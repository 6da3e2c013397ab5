import { describe, expect, it } from 'vitest';
import type { ScanEntry } from '$lib/fs/scanner';
import { UNREAD_TIME } from './exif';
import { compareDirectory, type StoredRecord } from './rescan';

const DIR = '/r';
const T1 = '2024-01-01T00:00:00.000Z';
const T2 = '2024-06-01T00:00:00.000Z';

const file = (name: string, size?: number, modifiedAt?: string): ScanEntry => ({
  path: `${DIR}/${name}`,
  filename: name,
  isFolder: false,
  mimeType: 'image/jpeg',
  ...(size === undefined ? {} : { size }),
  ...(modifiedAt === undefined ? {} : { modifiedAt }),
});
const folder = (name: string): ScanEntry => ({
  path: `${DIR}/${name}`,
  filename: name,
  isFolder: true,
});
const stored = (...records: [string, number | null, string | null][]) =>
  new Map<string, StoredRecord>(
    records.map(([name, size, modifiedAt]) => [
      `${DIR}/${name}`,
      { path: `${DIR}/${name}`, size, modifiedAt },
    ]),
  );

/** Each change as type, path and (for renames) the previous path, relative to the folder. */
function brief(entries: ScanEntry[], files: Map<string, StoredRecord>, folders = stored()) {
  return compareDirectory(DIR, entries, files, folders).map((c) =>
    [c.type, c.item.path.slice(DIR.length + 1), c.previousPath?.slice(DIR.length + 1)].filter(
      (x) => x !== undefined,
    ),
  );
}

describe('comparing one directory', () => {
  it('adds what is new, with items made from the listing', () => {
    const changes = compareDirectory(DIR, [folder('F'), file('a.jpg', 3, T1)], stored(), stored());
    expect(changes).toEqual([
      { type: 'add', item: { path: '/r/F', filename: 'F', isFolder: true, parentPath: DIR } },
      {
        type: 'add',
        item: {
          path: '/r/a.jpg',
          filename: 'a.jpg',
          isFolder: false,
          parentPath: DIR,
          mimeType: 'image/jpeg',
          size: 3,
          modifiedAt: T1,
        },
      },
    ]);
  });

  it.each([
    ['time and size changed', file('a.jpg', 4, T2), ['a.jpg', 3, T1], true],
    ['only the time changed', file('a.jpg', 3, T2), ['a.jpg', 3, T1], true],
    ['the stored size is unknown', file('a.jpg', 3, T2), ['a.jpg', null, T1], true],
    ['the status could not be read', file('a.jpg'), ['a.jpg', 3, T1], false],
    ['no stored time', file('a.jpg', 4, T2), ['a.jpg', 3, null], true],
    ['no stored size at the same time', file('a.jpg', 3, T1), ['a.jpg', null, T1], true],
    ['the file could not be read', file('a.jpg', 3, T1), ['a.jpg', null, UNREAD_TIME], true],
    ['nothing changed', file('a.jpg', 3, T1), ['a.jpg', 3, T1], false],
  ] as const)('updates a known file when %s: %s', (_, entry, record, updated) => {
    expect(brief([entry], stored([...record]))).toEqual(updated ? [['update', 'a.jpg']] : []);
  });

  it('pairs vanished rows with new files of the same known size and time, in order, each add once', () => {
    const entries = [
      file('n1.jpg', 5, T1),
      file('x.jpg', 9, T1),
      file('other-time.jpg', 5, T2),
      file('n2.jpg', 5, T1),
      file('n3.jpg', 5, T1),
      file('no-time.jpg', 5),
    ];
    const files = stored(
      ['old1.jpg', 5, T1],
      ['old2.jpg', 5, T1],
      ['nosize.jpg', null, T1],
      ['notime.jpg', 5, null],
    );
    expect(brief(entries, files)).toEqual([
      ['rename', 'n1.jpg', 'old1.jpg'],
      ['add', 'x.jpg'],
      ['add', 'other-time.jpg'],
      ['rename', 'n2.jpg', 'old2.jpg'],
      ['add', 'n3.jpg'],
      ['add', 'no-time.jpg'],
      ['delete', 'nosize.jpg'],
      ['delete', 'notime.jpg'],
    ]);
  });

  it('deletes leftover files before leftover folders; a folder never pairs', () => {
    const entries = [folder('New'), file('a.jpg')];
    expect(brief(entries, stored(['gone.jpg', 7, T1]), stored(['Old', null, null]))).toEqual([
      ['add', 'New'],
      ['add', 'a.jpg'],
      ['delete', 'gone.jpg'],
      ['delete', 'Old'],
    ]);
    const deletion = compareDirectory(DIR, [], stored(), stored(['Old', null, null]))[0];
    expect(deletion?.item).toEqual({
      path: '/r/Old',
      filename: 'Old',
      isFolder: false,
      parentPath: DIR,
    });
  });

  it('turns a file that became a folder into a delete before the add', () => {
    expect(brief([folder('x')], stored(['x', 4, T1]))).toEqual([
      ['delete', 'x'],
      ['add', 'x'],
    ]);
  });
});
