import { AssertError } from '@korvo/core';
import { describe, expect, it } from 'vitest';
import { computeCentroid, cosineDistance, faceIdToRowid, hexToFloat32 } from './embedding';

describe('faceIdToRowid', () => {
  it.each([
    ['abc', 96355],
    ['00000000-0000-0000-0000-000000000000', 1428967489],
    ['11111111-1111-1111-1111-111111111111', 407076545],
    ['', 1],
    // 2325·31⁴ + 9·31³ + 30·31² + 12·31 + 2 = 2³¹, which wraps to the lowest 32-bit value.
    [String.fromCharCode(2325, 9, 30, 12, 2), 2147483649],
  ])('%j gives %i', (id, rowid) => {
    expect(faceIdToRowid(id)).toBe(rowid);
  });
});

describe('vector helpers', () => {
  it.each([
    ['itself', [0.3, -0.4, 0.5], [0.3, -0.4, 0.5], 0],
    ['opposite', [1, 2], [-1, -2], 2],
    ['orthogonal', [1, 0], [0, 3], 1],
    ['a zero vector', [0, 0], [1, 1], 1],
    ['only over the first length', [1, 0], [1, 0, 5], 0],
  ])('cosineDistance with %s', (_, a, b, d) => {
    expect(cosineDistance(a, b)).toBeCloseTo(d, 12);
  });

  it('computeCentroid keeps 32-bit floats and refuses an empty list', () => {
    const c = computeCentroid([
      [0.1, 1],
      [0.2, 3],
    ]);
    expect(c).toBeInstanceOf(Float32Array);
    expect(c[0]).toBe(Math.fround((Math.fround(0.1) + Math.fround(0.2)) / 2));
    expect(c[1]).toBe(2);
    expect(() => computeCentroid([])).toThrow(AssertError);
    expect(() => computeCentroid([])).toThrow('computeCentroid requires at least one vector');
  });

  it('hexToFloat32 reads little-endian singles in either case', () => {
    expect(Array.from(hexToFloat32('0000803F000000C0'))).toEqual([1, -2]);
    expect(Array.from(hexToFloat32('0000803f000000c0'))).toEqual([1, -2]);
    expect(() => hexToFloat32('0000803f00')).toThrow(AssertError);
    expect(() => hexToFloat32('0000803g')).toThrow(AssertError);
  });
});
