/** Vector helpers of the faces store, shared with clustering. */
import { assert } from '@korvo/core';

/**
 * The `face_embeddings` row id of a face: a 31-multiplier hash over the id's UTF-16 code units,
 * wrapped to signed 32 bits; its absolute value plus one, so never 0.
 */
export function faceIdToRowid(faceId: string): number {
  let h = 0;
  for (let i = 0; i < faceId.length; i++) h = (Math.imul(h, 31) + faceId.charCodeAt(i)) | 0;
  return Math.abs(h) + 1;
}

/** 1 − a·b ÷ (‖a‖ ‖b‖) in double precision over a's length; 1 when either norm is 0. */
export function cosineDistance(a: ArrayLike<number>, b: ArrayLike<number>): number {
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let i = 0; i < a.length; i++) {
    const x = a[i] as number;
    const y = b[i] as number;
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na === 0 || nb === 0) return 1;
  return 1 - dot / (Math.sqrt(na) * Math.sqrt(nb));
}

/** The element-wise mean, accumulated and kept in 32-bit floats as the embeddings are. */
export function computeCentroid(vectors: readonly ArrayLike<number>[]): Float32Array {
  assert(vectors.length > 0, 'computeCentroid requires at least one vector');
  const first = vectors[0] as ArrayLike<number>;
  const sum = new Float32Array(first.length);
  for (const v of vectors)
    for (let i = 0; i < sum.length; i++) sum[i] = (sum[i] as number) + (v[i] as number);
  for (let i = 0; i < sum.length; i++) sum[i] = (sum[i] as number) / vectors.length;
  return sum;
}

// Nibble value of each character code; -1 for a character that is no hexadecimal digit.
const NIBBLE = new Int8Array(128).fill(-1);
for (let d = 0; d < 16; d++) {
  NIBBLE[d.toString(16).charCodeAt(0)] = d;
  NIBBLE[d.toString(16).toUpperCase().charCodeAt(0)] = d;
}

// Whether typed arrays hold their values little-endian, as the stored floats are.
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/** Hexadecimal BLOB text (either case) read as little-endian 32-bit floats. */
export function hexToFloat32(hex: string): Float32Array {
  assert(hex.length % 8 === 0, 'hexToFloat32: byte count is not a multiple of 4');
  const bytes = new Uint8Array(hex.length / 2);
  // A character outside the table reads as -1, whose bits stay set in `bad`: one test at the end
  // instead of one per digit.
  let bad = 0;
  for (let i = 0, k = 0; i < bytes.length; i++, k += 2) {
    const a = hex.charCodeAt(k);
    const b = hex.charCodeAt(k + 1);
    const hi = a < 128 ? (NIBBLE[a] as number) : -1;
    const lo = b < 128 ? (NIBBLE[b] as number) : -1;
    bad |= hi | lo;
    bytes[i] = (hi << 4) | lo;
  }
  assert(bad >= 0, 'hexToFloat32: not hexadecimal text');
  if (LITTLE_ENDIAN) return new Float32Array(bytes.buffer);
  const view = new DataView(bytes.buffer);
  const out = new Float32Array(bytes.length / 4);
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}
