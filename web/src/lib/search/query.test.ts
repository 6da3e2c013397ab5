import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ITEMS_MAX } from '$lib/app/config';
import { execute, query } from '$lib/db/client';
import { formatSearchLabel, parse } from './parser';
import {
  buildFtsMatch,
  buildSearchQuery,
  escapeLike,
  periodRange,
  scopeCondition,
  tokenizeText,
} from './query';
import { openTestLibrary, type Photo, type TestLibrary } from './testing';
import type { SearchQuery } from './types';

function parsed(text: string): SearchQuery {
  const result = parse(text);
  if (!result.ok) throw new Error(result.error.message);
  return result.value;
}

describe('builder pieces', () => {
  it.each([
    ['2024', '2024-01-01T00:00:00', '2025-01-01T00:00:00'],
    ['2024-02', '2024-02-01T00:00:00', '2024-03-01T00:00:00'],
    ['2024-12', '2024-12-01T00:00:00', '2025-01-01T00:00:00'],
    ['2024-02-28', '2024-02-28T00:00:00', '2024-02-29T00:00:00'],
    ['2024-02-29', '2024-02-29T00:00:00', '2024-03-01T00:00:00'],
    ['2023-02-28', '2023-02-28T00:00:00', '2023-03-01T00:00:00'],
    ['1900-02-28', '1900-02-28T00:00:00', '1900-03-01T00:00:00'],
    ['2000-02-28', '2000-02-28T00:00:00', '2000-02-29T00:00:00'],
    ['2024-04-30', '2024-04-30T00:00:00', '2024-05-01T00:00:00'],
    ['2024-12-31', '2024-12-31T00:00:00', '2025-01-01T00:00:00'],
    // Years keep four digits so that they sort among real capture times.
    ['0099', '0099-01-01T00:00:00', '0100-01-01T00:00:00'],
    ['0999-12-31', '0999-12-31T00:00:00', '1000-01-01T00:00:00'],
    ['9999', '9999-01-01T00:00:00', '9999.'],
    // Digits outside the calendar give ranges no real capture time falls into, without failing.
    ['2024-13', '2024-13-01T00:00:00', '2025-01-01T00:00:00'],
    ['2024-13-45', '2024-13-45T00:00:00', '2025-01-01T00:00:00'],
    ['2024-02-00', '2024-02-00T00:00:00', '2024-02-01T00:00:00'],
    ['2024-00', '2024-00-01T00:00:00', '2024-01-01T00:00:00'],
  ])('period %s covers [%s, %s)', (period, from, to) => {
    expect(periodRange(period)).toEqual([from, to]);
  });

  it('keeps the end of year 9999 above its every capture time', () => {
    expect('9999-12-31T23:59:59' < periodRange('9999')[1]).toBe(true);
  });

  it.each([
    ['sunset', '"sunset"'],
    ['sunset*', '"sunset"*'],
    ['golden gate', '"golden gate"'],
    ['say "hi"', '"say ""hi"""'],
    ['*', '""*'],
  ])('match text of %j is %s', (token, match) => {
    expect(buildFtsMatch(token)).toBe(match);
  });

  it.each([
    ['"golden gate" bridge', ['golden gate', 'bridge']],
    ['  a   b ', ['a', 'b']],
    ['a"b c"d', ['ab c', 'd']],
    ['"" x', ['x']],
    ['"unclosed phrase', ['unclosed phrase']],
  ])('text %j gives tokens %j', (text, tokens) => {
    expect(tokenizeText(text)).toEqual(tokens);
  });

  it('escapes LIKE wildcards and the escape character', () => {
    expect(escapeLike('100%_a\\b')).toBe('100\\%\\_a\\\\b');
  });

  it('bounds a scope by an exact prefix range', () => {
    expect(scopeCondition('/a/My_Trip').params).toEqual([
      '/a/My_Trip',
      '/a/My_Trip/',
      '/a/My_Trip0',
    ]);
    expect(scopeCondition('/').params).toEqual(['/', '/', '0']);
  });

  it('gives one parameter per placeholder, in condition order, the limit last', () => {
    const { sql, params } = buildSearchQuery(
      parsed(
        'type:image "golden gate" -x in:f parentPath:/p name:n date:2024 before:2025 after:2023 ' +
          'camera:c -camera:d tag:t -tag:u orientation:square has:tags -has:location person:ann ' +
          'personId:pid personIds:a,b,a near:0,0,111320 scope:/s',
      ),
      10001,
    );
    expect(sql.split('?').length - 1).toBe(params.length);
    expect(sql.indexOf('p.is_folder = 0')).toBeLessThan(sql.indexOf('p.filename LIKE'));
    expect(params).toEqual([
      '%golden gate%',
      '"golden gate"',
      '%golden gate%',
      '%x%',
      '"x"',
      '%x%',
      '%f%',
      '%f%',
      '/p',
      'image/%',
      '%n%',
      '2024-01-01T00:00:00',
      '2025-01-01T00:00:00',
      '2025-01-01T00:00:00',
      '2024-01-01T00:00:00',
      '%c%',
      '%d%',
      'tags: "t"',
      'tags: "u"',
      '%ann%',
      'pid',
      'a',
      'b',
      2,
      -1,
      1,
      -1,
      1,
      '/s',
      '/s/',
      '/s0',
      10001,
    ]);
  });

  it('builds no WHERE for the empty record', () => {
    const { sql, params } = buildSearchQuery({}, 5);
    expect(sql).not.toContain('WHERE');
    expect(sql).toMatch(/ORDER BY p\.is_folder DESC, p\.filename COLLATE NOCASE ASC LIMIT \?$/);
    expect(params).toEqual([5]);
  });
});

const library: TestLibrary | undefined = await openTestLibrary();
afterAll(() => library?.close());

const photos: Photo[] = [
  { path: '/lib/Trips', isFolder: true },
  { path: '/lib/Trips/My_Trip', isFolder: true },
  { path: '/lib/Trips/MyxTrip', isFolder: true },
  { path: '/lib/Trips/MyxTrip/deep', isFolder: true },
  { path: '/lib/trips', isFolder: true },
  { path: '/lib/trips/sub', isFolder: true },
  { path: '/lib/order', isFolder: true },
  { path: '/lib/order/z', isFolder: true },
  { path: '/lib/order/C.jpg' },
  { path: '/lib/order/A.jpg' },
  { path: '/lib/order/b.jpg' },
  // Sizes and capture times with ties, two photos without a capture time.
  { path: '/lib/sorted', isFolder: true },
  { path: '/lib/sorted/b.jpg', takenAt: '1990-01-02T10:00:00', size: 300 },
  { path: '/lib/sorted/A.jpg', takenAt: '1990-01-03T10:00:00', size: 100 },
  { path: '/lib/sorted/c.jpg', size: 200 },
  { path: '/lib/sorted/D.jpg', takenAt: '1990-01-01T10:00:00', size: 300 },
  { path: '/lib/sorted/e.jpg', size: 100 },
  { path: '/lib/100%.jpg' },
  { path: '/lib/1000.jpg' },
  { path: '/lib/a_b.jpg' },
  { path: '/lib/axb.jpg' },
  { path: '/lib/back\\slash.jpg' },
  {
    path: '/lib/Trips/My_Trip/beach.jpg',
    takenAt: '2024-12-31T23:59:59',
    camera: 'Canon EOS R5',
    width: 400,
    height: 300,
    latitude: 48.8584,
    longitude: 2.2945,
    tags: ['sunset', 'beach'],
  },
  {
    path: '/lib/Trips/My_Trip/Golden Gate.jpg',
    takenAt: '2025-01-01T00:00:00',
    width: 300,
    height: 400,
    tags: ['bridge'],
  },
  {
    path: '/lib/Trips/MyxTrip/dusk.jpg',
    takenAt: '2024-02-01T00:00:00',
    camera: 'Nikon Z6',
    width: 500,
    height: 500,
    latitude: 48.86,
    longitude: 2.3,
    tags: ['sunsets'],
  },
  { path: '/lib/Trips/MyxTrip/deep/deep.jpg' },
  { path: '/lib/trips/sub/lower.jpg', takenAt: '2024-02-29T12:00:00', tags: [] },
  { path: '/lib/feb-end.jpg', takenAt: '2024-03-01T00:00:00', camera: 'canon powershot' },
  { path: '/lib/old.jpg', takenAt: '0099-05-05T10:00:00' },
  { path: '/lib/clip.mp4', mimeType: 'video/mp4' },
  { path: '/lib/dateline/east.jpg', latitude: -16.5, longitude: 179.999 },
  { path: '/lib/dateline/west.jpg', latitude: -16.5, longitude: -179.999 },
  { path: '/lib/pic.png', mimeType: 'image/png' },
];

const people = [
  { id: 'ann', name: 'Ann Smith' },
  { id: 'bob', name: 'Bob 50%' },
];
const faces = [
  { photo: '/lib/Trips/My_Trip/beach.jpg', person: 'ann' },
  { photo: '/lib/Trips/My_Trip/beach.jpg', person: 'bob' },
  { photo: '/lib/Trips/MyxTrip/dusk.jpg', person: 'ann' },
  { photo: '/lib/Trips/MyxTrip/dusk.jpg', person: 'ann' },
  { photo: '/lib/a_b.jpg', person: null },
];

const BEACH = '/lib/Trips/My_Trip/beach.jpg';
const GOLDEN = '/lib/Trips/My_Trip/Golden Gate.jpg';
const DUSK = '/lib/Trips/MyxTrip/dusk.jpg';
const DEEP = '/lib/Trips/MyxTrip/deep/deep.jpg';
const LOWER = '/lib/trips/sub/lower.jpg';
const EAST = '/lib/dateline/east.jpg';
const WEST = '/lib/dateline/west.jpg';

describe.skipIf(!library)('filter search over a library', () => {
  const run = async (q: SearchQuery, limit = ITEMS_MAX + 1) => {
    const { sql, params } = buildSearchQuery(q, limit);
    return (await query<{ path: string }>(sql, params, ['path'])).map((row) => row.path);
  };

  beforeAll(async () => {
    await library!.add(photos, people, faces);
    // A connected folder has no folder row of its own.
    await execute(
      "INSERT INTO roots (root_path, display_name, added_at) VALUES ('/lib/dateline', 'dateline', '')",
    );
  });

  it.each<[string, string[]]>([
    // LIKE wildcards in user text match themselves.
    ['100%', ['/lib/100%.jpg']],
    ['a_b', ['/lib/a_b.jpg']],
    ['name:\\', ['/lib/back\\slash.jpg']],
    // Tags match as whole words; "*" asks for a prefix.
    ['tag:sunset', [BEACH]],
    ['tag:sunset*', [BEACH, DUSK]],
    ['tag:SUNSET -tag:beach', []],
    ['-tag:sunset* scope:/lib/Trips/My_Trip', [GOLDEN]],
    ['sunsets', [DUSK]],
    ['"golden gate"', [GOLDEN]],
    ['golden bridge', [GOLDEN]],
    ['*', []],
    // Free words also match people's names.
    ['smith', [BEACH, DUSK]],
    ['50%', [BEACH]],
    [
      '-jpg scope:/lib/Trips',
      ['/lib/Trips/MyxTrip/deep', '/lib/Trips/My_Trip', '/lib/Trips/MyxTrip'],
    ],
    // Folders and types.
    ['in:my_trip', [BEACH, GOLDEN]],
    ['in:deep', [DEEP]],
    // A connected folder's own photos are found by its name, as a sub-folder's are.
    ['in:Dateline', [EAST, WEST]],
    ['parentPath:/lib/trips/sub', [LOWER]],
    [
      'type:folder scope:/lib/Trips',
      ['/lib/Trips/MyxTrip/deep', '/lib/Trips/My_Trip', '/lib/Trips/MyxTrip'],
    ],
    ['type:video', ['/lib/clip.mp4']],
    ['type:image/png', ['/lib/pic.png']],
    ['type:image name:Trip', []],
    // Dates compare as camera wall-time text.
    ['after:2024', [GOLDEN]],
    ['date:2024-12-31', [BEACH]],
    ['date:2024-02', [DUSK, LOWER]],
    ['before:2024-02-02 after:1999', [DUSK]],
    ['date:0099', ['/lib/old.jpg']],
    ['date:2024-03..2025', [BEACH, '/lib/feb-end.jpg', GOLDEN]],
    ['date:2024-13-45', []],
    // Cameras: photos without one survive an exclusion.
    ['camera:canon', [BEACH, '/lib/feb-end.jpg']],
    ['-camera:canon type:image scope:/lib/Trips', [DEEP, DUSK, GOLDEN]],
    ['orientation:landscape', [BEACH]],
    ['orientation:portrait', [GOLDEN]],
    ['orientation:square', [DUSK]],
    ['has:location', [BEACH, DUSK, EAST, WEST]],
    ['has:tags', [BEACH, DUSK, GOLDEN]],
    ['has:faces -has:location', ['/lib/a_b.jpg']],
    ['near:48.8584,2.2945,100', [BEACH]],
    ['near:48.8584,2.2945,1000', [BEACH, DUSK]],
    // The box wraps at the 180th meridian, from either side.
    ['near:-16.5,179.999,300', [EAST, WEST]],
    ['near:-16.5,-179.999,300', [EAST, WEST]],
    ['near:-16.5,179.999,100', [EAST]],
    // People.
    ['person:ann', [BEACH, DUSK]],
    ['personId:bob', [BEACH]],
    ['personIds:ann,bob', [BEACH]],
    ['personIds:ann,ann', [BEACH, DUSK]],
    // The scope is an exact, case-sensitive subtree without wildcards; the scope folder itself
    // is not a result.
    ['scope:/lib/Trips/My_Trip', [BEACH, GOLDEN]],
    ['scope:/lib/Trips type:image', [BEACH, DEEP, DUSK, GOLDEN]],
    ['scope:/lib/trips type:image', [LOWER]],
    ['scope:/lib/Trips/My% type:image', []],
    ['scope:/lib/Trips/My_ type:image', []],
  ])('%s', async (text, expected) => {
    expect(await run(parsed(text))).toEqual(expected);
  });

  it("labels a person's photos with the name from the library", async () => {
    expect(await formatSearchLabel({ personId: 'ann' })).toBe('Photos of Ann Smith');
    expect(await formatSearchLabel({ personId: 'nobody' })).toBe('Photos of person');
  });

  it.each<[string, string]>([
    ['sort:name:asc', 'A b c D e'],
    ['sort:name:desc', 'e D c b A'],
    // Photos without a capture time come last in either direction.
    ['sort:date:asc', 'D b A c e'],
    ['sort:date:desc', 'A b D c e'],
    // Ties fall back to the fixed order, then the next sort term decides before it.
    ['sort:size:asc', 'A e c b D'],
    ['sort:size:desc', 'b D c A e'],
    ['sort:size:asc sort:name:desc', 'e A c D b'],
    ['sort:date:desc sort:size:asc', 'A b D e c'],
  ])('%s orders the listing', async (text, names) => {
    const found = await run(parsed(`type:image scope:/lib/sorted ${text}`));
    expect(found.map((path) => path.slice('/lib/sorted/'.length).replace('.jpg', ''))).toEqual(
      names.split(' '),
    );
  });

  it('sorts ahead of the fixed order, and without sort keeps folders first', async () => {
    expect(await run(parsed('scope:/lib/order sort:name:desc'))).toEqual([
      '/lib/order/z',
      '/lib/order/C.jpg',
      '/lib/order/b.jpg',
      '/lib/order/A.jpg',
    ]);
    expect(await run(parsed('scope:/lib/order sort:name:asc'))).toEqual([
      '/lib/order/A.jpg',
      '/lib/order/b.jpg',
      '/lib/order/C.jpg',
      '/lib/order/z',
    ]);
  });

  it('puts no text of a record into the ordering', () => {
    const odd = [
      { field: 'name; DROP TABLE photos', direction: 'asc' },
      { field: 'size', direction: 'desc; --' },
      { field: 'toString', direction: 'asc' },
    ] as unknown as SearchQuery['sort'];
    const { sql } = buildSearchQuery({ name: 'x', sort: odd }, 10);
    expect(sql).toContain('ORDER BY p.size ASC, p.is_folder DESC');
    expect(sql).not.toMatch(/DROP|--|toString/);
  });

  it('orders folders first, then names regardless of case, and stops at the limit', async () => {
    expect(await run(parsed('scope:/lib/order'), 3)).toEqual([
      '/lib/order/z',
      '/lib/order/A.jpg',
      '/lib/order/b.jpg',
    ]);
  });
});
