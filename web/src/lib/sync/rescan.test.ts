import { describe, expect, it } from 'vitest';
import { scanEntries, type ScanEntry } from '$lib/fs/scanner';
import type { DirEntryWithStatus } from '$lib/platform/fs-plugin';
import { compareDirectory, directoryChanges, type Stored, type StoredRecord } from './rescan';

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
    ['no stored time', file('a.jpg', 4, T2), ['a.jpg', 3, null], false],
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

describe('a directory compared from its raw listing', () => {
  const MS1 = Date.parse(T1);
  const listedFile = (name: string, size?: number, mtime?: number): DirEntryWithStatus => ({
    name,
    isDirectory: false,
    isFile: true,
    isSymlink: false,
    ...(size === undefined ? {} : { size }),
    ...(mtime === undefined ? {} : { mtime }),
  });
  const listedFolder = (name: string): DirEntryWithStatus => ({
    name,
    isDirectory: true,
    isFile: false,
    isSymlink: false,
  });
  const link = (name: string): DirEntryWithStatus => ({
    name,
    isDirectory: false,
    isFile: false,
    isSymlink: true,
  });

  // Each case: the raw listing (in the system's order), stored files and folders, the number of
  // changes the comparison finds.
  it.each<
    [string, DirEntryWithStatus[], Map<string, StoredRecord>, Map<string, StoredRecord>, number]
  >([
    [
      'as stored, hidden names and links aside',
      [listedFile('b.jpg', 3, MS1), listedFolder('Z'), link('l.jpg'), listedFile('.x', 1, MS1)],
      stored(['b.jpg', 3, T1]),
      stored(['Z', null, null]),
      0,
    ],
    [
      'same size, new time',
      [listedFile('a.jpg', 3, MS1 + 5)],
      stored(['a.jpg', 3, T1]),
      stored(),
      1,
    ],
    ['new size and time', [listedFile('a.jpg', 4, MS1 + 5)], stored(['a.jpg', 3, T1]), stored(), 1],
    ['no status', [listedFile('a.jpg')], stored(['a.jpg', 3, T1]), stored(), 0],
    [
      'stored size unknown',
      [listedFile('a.jpg', 3, MS1 + 1)],
      stored(['a.jpg', null, T1]),
      stored(),
      1,
    ],
    [
      'renames among adds in name order, out of listing order',
      [listedFile('n2.jpg', 5, MS1), listedFile('b.jpg', 9, MS1), listedFile('N1.jpg', 5, MS1)],
      stored(['o1.jpg', 5, T1], ['b.jpg', 9, T1], ['o2.jpg', 5, T1]),
      stored(),
      2,
    ],
    ['a file became a folder', [listedFolder('x')], stored(['x', 4, T1]), stored(), 2],
    ['a folder became a file', [listedFile('x', 4, MS1)], stored(), stored(['x', null, null]), 2],
    [
      'a row left over',
      [listedFolder('A')],
      stored(['gone.jpg', 2, T1]),
      stored(['A', null, null]),
      1,
    ],
  ])(
    'gives what the comparison of its scanned entries gives: %s',
    (_, listed, files, folders, n) => {
      const entries = scanEntries(DIR, listed);
      const expected = compareDirectory(DIR, entries, files, folders);
      const found = directoryChanges(DIR, listed, {
        files: new Map(files),
        folders: new Map(folders),
      } satisfies Stored);
      expect(found.changes).toEqual(expected);
      expect(expected).toHaveLength(n);
      expect(found.subfolders).toEqual(entries.filter((e) => e.isFolder));
    },
  );
});
