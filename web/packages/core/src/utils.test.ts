import { describe, expect, it } from 'vitest';
import { compact, sequence } from './array';
import { compare } from './compare';
import { min, percent } from './math';
import { entriesOf } from './object';
import { splitFilename } from './path';
import { join } from './string';

describe('percent', () => {
  it.each([
    [3, 0, 0],
    [0, 0, 0],
    [1, 4, 25],
    [5, 4, 125],
    [-1, 4, -25],
  ])('percent(%d, %d) = %d', (n, d, want) => {
    expect(percent(n, d)).toBe(want);
  });

  it('does not round', () => {
    expect(percent(1, 3)).toBeCloseTo(33.3333333, 6);
  });
});

describe('min', () => {
  it('returns the smallest value by ordinary less-than', () => {
    expect(min(3, 1, 2)).toBe(1);
    expect(min('2024-07-04T10:00:00', '2024-01-15T14:30:45', '2024-03-01T00:00:00')).toBe(
      '2024-01-15T14:30:45',
    );
    expect(min('b', 'B', 'a')).toBe('B');
  });

  it('returns the first of equal smallest values', () => {
    const a = new Date(5);
    const b = new Date(5);
    expect(min(new Date(9), a, b)).toBe(a);
  });

  it('throws without values', () => {
    expect(() => min()).toThrow();
  });
});

describe('splitFilename', () => {
  it.each([
    ['IMG_1234.JPG', 'IMG_1234', '.JPG'],
    ['archive.tar.gz', 'archive.tar', '.gz'],
    ['README', 'README', ''],
    ['name.', 'name.', ''],
    ['.hidden', '', '.hidden'],
    ['a..b', 'a.', '.b'],
    ['', '', ''],
    ['photo 2024.07.04 (2).jpeg', 'photo 2024.07.04 (2)', '.jpeg'],
    ['line\nbreak.jpg', 'line\nbreak.jpg', ''],
    ['name.jp\ng', 'name.jp\ng', ''],
  ])('%j', (name, stem, ext) => {
    expect(splitFilename(name)).toEqual([stem, ext]);
  });
});

describe('compare', () => {
  it.each([
    ['a', 'B', 1],
    ['B', 'a', -1],
    ['a', 'a', 0],
    ['Z', 'a', -1],
    [1, 2, -1],
    [2, 1, 1],
    [NaN, NaN, 0],
    [NaN, 1, 0],
  ] as const)('compare(%j, %j) = %d', (a, b, want) => {
    expect(compare<unknown>(a, b)).toBe(want);
  });

  it('compares texts by UTF-16 code units, not locale', () => {
    expect(compare('é', 'f')).toBe(1);
    expect(compare('\u{1F600}', '\uFFFF')).toBe(-1);
  });

  it('compares dates by their time', () => {
    expect(compare(new Date(1), new Date(2))).toBe(-1);
    expect(compare(new Date(2), new Date(2))).toBe(0);
  });
});

describe('entriesOf', () => {
  it('gives own members in definition order', () => {
    const proto = { inherited: 1 };
    const record = Object.assign(Object.create(proto) as object, { b: 2, a: 'x' });
    expect(entriesOf(record)).toEqual([
      ['b', 2],
      ['a', 'x'],
    ]);
  });
});

describe('compact', () => {
  it('drops only null and undefined', () => {
    expect(compact([0, null, false, '', undefined, 'a', NaN])).toEqual([0, false, '', 'a', NaN]);
  });

  it('accepts any iterable', () => {
    expect(compact(new Set([1, null, 2]))).toEqual([1, 2]);
  });
});

describe('sequence', () => {
  it.each([
    [-2, 2, undefined, [-2, -1, 0, 1, 2]],
    [3, 1, undefined, [3, 2, 1]],
    [5, 5, undefined, [5]],
    [1, 5, -1, []],
    [5, 1, 1, []],
    [1, 5, 0, []],
    [0, 10, 3, [0, 3, 6, 9]],
    [10, 0, -4, [10, 6, 2]],
  ])('sequence(%d, %d, %s)', (from, to, step, want) => {
    expect(sequence(from, to, step)).toEqual(want);
  });

  it('gives the 24 hours of a day', () => {
    const hours = sequence(0, 23);
    expect(hours).toHaveLength(24);
    expect(hours.at(-1)).toBe(23);
  });
});

describe('join', () => {
  it.each([
    [['2024-07-04', ''], ' ', '2024-07-04'],
    [['', null, undefined], ' ', ''],
    [[], ' ', ''],
    [['a', 'b'], undefined, 'ab'],
    [['a', null, 'b', '', 'c'], '/', 'a/b/c'],
    [[0, false, 'x'], '-', '0-false-x'],
  ] as const)('join(%j, %j) = %j', (values, delimiter, want) => {
    expect(join(values, delimiter)).toBe(want);
  });
});
