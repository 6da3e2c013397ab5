import { describe, expect, it } from 'vitest';
import { format, formatSearchLabel, parse } from './parser';
import { isEmptyQuery, type SearchQuery } from './types';

function parsed(text: string): SearchQuery {
  const result = parse(text);
  if (!result.ok) throw new Error(`"${text}" failed: ${result.error.message}`);
  return result.value;
}

describe('parse', () => {
  it.each<[string, SearchQuery]>([
    ['', {}],
    ['   ', {}],
    ['\t a \n', { text: 'a' }],
    ['  a   b  ', { text: 'a b' }],
    // Only U+0020 separates tokens.
    ['a\tb', { text: 'a\tb' }],
    ['"golden gate" bridge', { text: '"golden gate" bridge' }],
    ['"golden gate', { text: '"golden gate' }],
    ['"Meeting:3pm"', { text: '"Meeting:3pm"' }],
    [':x', { text: ':x' }],
    ['in:"My Trips"', { folder: 'My Trips' }],
    ['IN:Trips', { folder: 'Trips' }],
    ['Tag:Sun', { tag: 'Sun' }],
    ['in:', {}],
    ['in:""', {}],
    ['in:"', { folder: '"' }],
    ['in:a:b', { folder: 'a:b' }],
    ['name:"a b" c', { name: 'a b', text: 'c' }],
    // Terms outside the keyword table vanish, times typed as words among them.
    ['meet 12:30', { text: 'meet' }],
    ['parentpath:/a/b', { parentPath: '/a/b' }],
    ['PERSONID:p1', { personId: 'p1' }],
    ['type:image/jpeg', { type: 'image/jpeg' }],
    ['scope:/Photos', { scope: '/Photos' }],
  ])('reads %j', (text, expected) => {
    expect(parse(text)).toStrictEqual({ ok: true, value: expected });
  });

  it.each<[string, SearchQuery]>([
    ['geyser -yellowstone', { text: 'geyser', excludeText: 'yellowstone' }],
    ['geyser not yellowstone', { text: 'geyser', excludeText: 'yellowstone' }],
    ['geyser NOT yellowstone', { text: 'geyser', excludeText: 'yellowstone' }],
    ['not', { text: 'not' }],
    ['-', { text: '-' }],
    ['a not', { text: 'a not' }],
    ['-x not', { text: 'not', excludeText: 'x' }],
    // The token after "not" is taken unchanged.
    ['not -x', { excludeText: '-x' }],
    ['not not x', { excludeText: 'not', text: 'x' }],
    ['--x', { excludeText: '-x' }],
    ['-"golden gate" bridge', { text: 'bridge', excludeText: '"golden gate"' }],
    ['not camera:canon', { excludeCamera: 'canon' }],
    ['-CAMERA:canon', { excludeCamera: 'canon' }],
    ['-in:x -date:2024 -date:bad -sort:bad', {}],
    ['-has:tags has:location', { has: ['location'], excludeHas: ['tags'] }],
    ['not tag:x tag:y', { tag: 'y', excludeTag: 'x' }],
    ['-tag:a -tag:b', {}],
  ])('negation in %j', (text, expected) => {
    expect(parsed(text)).toStrictEqual(expected);
  });

  it.each<[string, SearchQuery]>([
    // A keyword given twice sets nothing.
    ['tag:a tag:b', {}],
    ['in:x in:y', {}],
    ['personIds:a personIds:b', {}],
    // Keywords apply in table order: folder beats in, filename beats name.
    ['in:x folder:y', { folder: 'y' }],
    ['folder:y in:x', { folder: 'y' }],
    ['filename:b name:a', { name: 'b' }],
    ['in:x in:y folder:z', { folder: 'z' }],
    ['has:faces', { has: ['faces'], hasFaces: true }],
    ['has:tags has:faces has:tags', { has: ['tags', 'faces', 'tags'], hasFaces: true }],
    ['has:bogus has:Faces', {}],
    ['has:bogus has:location', { has: ['location'] }],
    ['personIds:a,,b', { personIds: ['a', 'b'] }],
    ['personIds:,,', {}],
    [
      'sort:date sort:name',
      {
        sort: [
          { field: 'date', direction: 'desc' },
          { field: 'name', direction: 'asc' },
        ],
      },
    ],
    ['sort:size', { sort: [{ field: 'size', direction: 'desc' }] }],
    ['sort:name:desc:ignored', { sort: [{ field: 'name', direction: 'desc' }] }],
    ['sort:name:', { sort: [{ field: 'name', direction: 'asc' }] }],
    ['date:2024-13-45', { date: '2024-13-45' }],
    ['date:2024..2025-06', { date: '2024..2025-06' }],
    ['before:0001 after:9999-12', { before: '0001', after: '9999-12' }],
    ['orientation:square', { orientation: 'square' }],
    ['near:,,5', { near: ',,5' }],
    ['near:" 10 , -20.5 , 1e3 "', { near: ' 10 , -20.5 , 1e3 ' }],
    ['near:90,180,0.5', { near: '90,180,0.5' }],
    ['near:-90,-180,.5', { near: '-90,-180,.5' }],
  ])('keywords in %j', (text, expected) => {
    expect(parsed(text)).toStrictEqual(expected);
  });

  it.each([
    ['sort:bogus', "Invalid sort field 'bogus'"],
    ['sort:Name', "Invalid sort field 'Name'"],
    ['sort:name sort:date:up', "Invalid sort direction 'up'"],
    ['date:2024..', "Invalid date range '2024..'"],
    ['date:2024..2025..2026', "Invalid date range '2024..2025..2026'"],
    ['date:2024-1', "Invalid date '2024-1'"],
    ['date:２０２４', "Invalid date '２０２４'"],
    ['before:24', "Invalid before date '24'"],
    ['after:2024-06-1', "Invalid after date '2024-06-1'"],
    ['orientation:Landscape', "Invalid orientation 'Landscape'"],
    ['near:1,2', "Invalid near format '1,2'"],
    ['near:1,2,3,4', "Invalid near format '1,2,3,4'"],
    ['near:10,20,0', "Invalid near values '10,20,0'"],
    ['near:10,20,-5', "Invalid near values '10,20,-5'"],
    ['near:a,20,5', "Invalid near values 'a,20,5'"],
    ['near:0x10,20,5', "Invalid near values '0x10,20,5'"],
    // Values must be finite: they become the bounds of the search box.
    ['near:1e999,20,5', "Invalid near values '1e999,20,5'"],
    ['near:0,0,Infinity', "Invalid near values '0,0,Infinity'"],
    ['near:91,0,5', "Near coordinates out of range '91,0,5'"],
    ['near:0,-181,5', "Near coordinates out of range '0,-181,5'"],
    // Sort errors come first, then the validation order: date, before, after, orientation, near.
    ['date:x sort:x', "Invalid sort field 'x'"],
    ['near:1 orientation:x after:x before:x date:x', "Invalid date 'x'"],
    ['near:1 orientation:x after:x before:x', "Invalid before date 'x'"],
    ['near:1 orientation:x after:x', "Invalid after date 'x'"],
    ['near:1 orientation:x', "Invalid orientation 'x'"],
  ])('fails on %j', (text, message) => {
    expect(parse(text)).toStrictEqual({
      ok: false,
      error: { type: 'search/invalid_query', message },
    });
  });
});

describe('format', () => {
  it.each<[SearchQuery, string]>([
    [{}, ''],
    [{ personId: 'p', scope: 's' }, 'personId:p scope:s'],
    [{ folder: 'My Trips' }, 'in:"My Trips"'],
    [{ has: ['faces'], hasFaces: true }, 'has:faces'],
    [{ text: 'geyser', excludeText: 'yellowstone' }, 'geyser -yellowstone'],
    [{ excludeText: '"golden gate" bridge' }, '-"golden gate" -bridge'],
    [{ sort: [{ field: 'name', direction: 'asc' }] }, 'sort:name:asc'],
    [{ personIds: ['a', 'b'] }, 'personIds:a,b'],
    [{ near: '10, 20, 5' }, 'near:"10, 20, 5"'],
    [{ folder: '"x"' }, 'in:"""x"""'],
    // Quotes inside a value are doubled within a quoted value, so no value runs into the next.
    [{ similar: '/p/a"b.jpg', scope: '/p/c"d' }, 'similar:"/p/a""b.jpg" scope:"/p/c""d"'],
    [{ name: 'a "b c', camera: '"' }, 'name:"a ""b c" camera:""""'],
    // Whatever would swallow or negate the tokens after it goes last.
    [{ text: 'not', excludeText: 'x' }, '-x not'],
    [{ tag: '"sun', text: 'a' }, 'tag:"""sun" a'],
    [{ text: '"golden gate', excludeText: 'x' }, '-x "golden gate'],
    [
      {
        text: 'free words',
        excludeText: 'nope',
        orientation: 'portrait',
        after: '2020',
        before: '2024-06',
        date: '2021..2022',
        excludeTag: 'dog',
        tag: 'sun*',
        excludeCamera: 'nikon',
        camera: 'Canon EOS',
        name: 'IMG',
        type: 'image',
        parentPath: '/p',
        folder: 'trips',
        scope: '/home/me/My Photos',
        excludeHas: ['location'],
        has: ['faces', 'tags'],
        hasFaces: true,
        personIds: ['x', 'y'],
        near: '1,2,3',
        personId: 'pid',
        person: 'Ann Lee',
        duplicates: '/a/d.jpg',
        similar: '/a/s.jpg',
        sort: [{ field: 'size', direction: 'asc' }],
      },
      'similar:/a/s.jpg duplicates:/a/d.jpg person:"Ann Lee" personId:pid near:1,2,3 ' +
        'personIds:x,y has:faces has:tags -has:location scope:"/home/me/My Photos" in:trips ' +
        'parentPath:/p type:image name:IMG camera:"Canon EOS" -camera:nikon tag:sun* -tag:dog ' +
        'date:2021..2022 before:2024-06 after:2020 orientation:portrait sort:size:asc ' +
        'free words -nope',
    ],
  ])('prints %j', (query, text) => {
    expect(format(query)).toBe(text);
    expect(parsed(text)).toStrictEqual(query);
  });

  it('prints hasFaces through has', () => {
    expect(format({ hasFaces: true })).toBe('has:faces');
    expect(format({ has: ['tags'], hasFaces: true })).toBe('has:tags');
  });

  it('prints the canonical form of equivalent texts', () => {
    for (const text of ['geyser not yellowstone', 'NOT yellowstone geyser', 'geyser -yellowstone'])
      expect(format(parsed(text))).toBe('geyser -yellowstone');
    expect(format(parsed('sort:date sort:name'))).toBe('sort:date:desc sort:name:asc');
    expect(format(parsed('FOLDER:x filename:y'))).toBe('in:x name:y');
  });
});

/** A small seeded generator, so that a failing case can be replayed. */
function random(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T>(items: readonly T[]): T => items[int(items.length)] as T;
  return { next, int, pick };
}

const KEYWORDS = [
  'in',
  'folder',
  'parentpath',
  'parentPath',
  'type',
  'name',
  'filename',
  'date',
  'similar',
  'duplicates',
  'person',
  'personid',
  'near',
  'camera',
  'Camera',
  'tag',
  'before',
  'after',
  'orientation',
  'scope',
  'has',
  'personids',
  'sort',
  'unknown',
];
const VALID_VALUES = [
  '2024',
  '2024-02',
  '2024-02-29',
  '1999..2001-03',
  'faces',
  'tags',
  'location',
  'landscape',
  'square',
  'name',
  'date:asc',
  'size:desc',
  '10,20,300',
  ' 1 , 2 , 3 ',
  'a,b,,c',
  '/a/My b',
];
const CHARS = [
  'a',
  'B',
  'n',
  'o',
  't',
  ' ',
  ' ',
  '"',
  '"',
  ':',
  '-',
  ',',
  '.',
  '/',
  '*',
  '1',
  '%',
  '_',
  '\\',
  'é',
];

function generatedText(rng: ReturnType<typeof random>): string {
  const chars = (n: number) => Array.from({ length: n }, () => rng.pick(CHARS)).join('');
  const tokens: string[] = [];
  const count = rng.int(7);
  for (let i = 0; i < count; i++) {
    const prefix = rng.pick(['', '', '', '-', 'not ', 'NOT ']);
    switch (rng.int(4)) {
      case 0:
        tokens.push(
          prefix + rng.pick(['geyser', 'not', '-', '"golden gate"', '"a b', '12:30', '*']),
        );
        break;
      case 1:
        tokens.push(`${prefix}${rng.pick(KEYWORDS)}:${rng.pick(VALID_VALUES)}`);
        break;
      case 2:
        tokens.push(`${prefix}${rng.pick(KEYWORDS)}:${chars(rng.int(6))}`);
        break;
      default:
        tokens.push(prefix + chars(1 + rng.int(8)));
    }
  }
  return tokens.join(rng.pick([' ', '  ']));
}

function generatedRecord(rng: ReturnType<typeof random>): SearchQuery {
  const value = () =>
    rng.pick([
      'x',
      'My Trips',
      '/home/me/a b',
      'a:b',
      '"q"',
      'a"b c"',
      '-x',
      'not',
      '100%_\\',
      'é*',
      '/p/a"b.jpg',
      'a "b c',
      '"',
      'x""y',
      '" a',
    ]);
  const q: SearchQuery = {};
  const maybe = () => rng.next() < 0.3;
  if (maybe()) q.text = rng.pick(['a', 'a b', '"golden gate" b', 'x not', '-']);
  if (maybe()) q.excludeText = rng.pick(['a', '"golden gate" b', 'not', '-', '-x']);
  if (maybe()) q.folder = value();
  if (maybe()) q.parentPath = value();
  if (maybe()) q.type = rng.pick(['image', 'image/jpeg', 'folder']);
  if (maybe()) q.name = value();
  if (maybe()) q.date = rng.pick(['2024', '2024-01..2024-02-03']);
  if (maybe()) q.before = '2024-06';
  if (maybe()) q.after = '2023';
  if (maybe()) q.similar = value();
  if (maybe()) q.duplicates = value();
  if (maybe()) q.person = value();
  if (maybe()) q.personId = value();
  if (maybe()) q.personIds = rng.pick([['a'], ['a', 'b c']]);
  if (maybe()) q.near = rng.pick(['1,2,3', ' 1, 2, 3']);
  if (maybe()) q.camera = value();
  if (maybe()) q.excludeCamera = value();
  if (maybe()) q.tag = value();
  if (maybe()) q.excludeTag = value();
  if (maybe()) q.orientation = rng.pick(['landscape', 'portrait', 'square'] as const);
  if (maybe()) {
    q.has = rng.pick([['faces'], ['tags', 'location']] as const).slice();
    if (q.has.includes('faces')) q.hasFaces = true;
  }
  if (maybe()) q.excludeHas = ['tags'];
  if (maybe()) q.sort = [{ field: 'date', direction: 'asc' }];
  if (maybe()) q.scope = value();
  return q;
}

describe('round trip', () => {
  it('reads back every parsed text from its canonical form', () => {
    const rng = random(1234);
    let checked = 0;
    for (let i = 0; i < 20000; i++) {
      const text = generatedText(rng);
      const first = parse(text);
      if (!first.ok) continue;
      checked++;
      const printed = format(first.value);
      expect({ text, printed, query: parse(printed) }).toStrictEqual({
        text,
        printed,
        query: first,
      });
    }
    // The generator must mostly produce valid searches for the check to mean anything.
    expect(checked).toBeGreaterThan(10000);
  });

  it('reads back records built by other code', () => {
    const rng = random(99);
    for (let i = 0; i < 5000; i++) {
      const query = generatedRecord(rng);
      const printed = format(query);
      expect({ printed, query: parsed(printed) }).toStrictEqual({ printed, query });
    }
  });
});

describe('isEmptyQuery', () => {
  it.each<[SearchQuery, boolean]>([
    [{}, true],
    [{ scope: '/a' }, true],
    [{ text: '  ', excludeText: ' ', name: ' ' }, true],
    [{ sort: [], has: [], excludeHas: [], personIds: [], hasFaces: false }, true],
    [{ text: 'a' }, false],
    [{ hasFaces: true }, false],
    [{ sort: [{ field: 'name', direction: 'asc' }] }, false],
    [{ personIds: ['a'] }, false],
    [{ excludeHas: ['tags'] }, false],
    [{ near: '1,2,3' }, false],
  ])('%j is empty: %s', (query, empty) => {
    expect(isEmptyQuery(query)).toBe(empty);
  });

  it('calls an empty text and a repeated keyword empty', () => {
    expect(isEmptyQuery(parsed(''))).toBe(true);
    expect(isEmptyQuery(parsed('tag:a tag:b'))).toBe(true);
  });
});

describe('formatSearchLabel', () => {
  const names: Record<string, string> = { p1: 'Ann', blank: '' };
  const lookup = async (id: string) => names[id];

  it.each<[SearchQuery, string]>([
    [{ personId: 'p1', similar: '/a.jpg' }, 'Photos of Ann'],
    [{ personId: 'gone' }, 'Photos of person'],
    [{ personId: 'blank' }, 'Photos of person'],
    [{ person: 'ann', similar: '/a.jpg' }, 'Photos matching "ann"'],
    [{ similar: '/a.jpg', duplicates: '/a.jpg' }, 'Similar photos'],
    [{ duplicates: '/a.jpg' }, 'Duplicate photos'],
    [{ near: '1,2,200', personIds: ['a'] }, 'Photos from same place'],
    [{ near: '1,2,200.5' }, 'Nearby photos'],
    [{ near: '1,2' }, 'Nearby photos'],
    [{ personIds: ['a', 'b'] }, 'Photos of same people'],
    [{ personIds: [] }, 'Search'],
    [{}, 'Search'],
    [{ tag: 'sunset', text: 'beach' }, 'Search: "tag:sunset beach"'],
  ])('labels %j', async (query, label) => {
    expect(await formatSearchLabel(query, lookup)).toBe(label);
  });
});
