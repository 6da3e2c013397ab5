import { describe, expect, it } from 'vitest';
import { faceIdToRowid } from './embedding';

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
