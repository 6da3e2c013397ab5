import type { BlobParam, ByteInput } from './types';

/** Each number as an IEEE 754 single, little-endian, in order (4 bytes per number). */
export function float32ToBytes(values: ArrayLike<number>): Uint8Array {
  const bytes = new Uint8Array(values.length * 4);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < values.length; i++) view.setFloat32(i * 4, values[i] as number, true);
  return bytes;
}

/** The inverse of `float32ToBytes`: consecutive little-endian 4-byte groups. */
export function bytesToFloat32(bytes: ByteInput): number[] {
  const data = Uint8Array.from(bytes);
  const view = new DataView(data.buffer);
  const out: number[] = [];
  for (let i = 0; i + 4 <= data.length; i += 4) out.push(view.getFloat32(i, true));
  return out;
}

const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));

/** A BLOB parameter: every byte as two lowercase hex digits, no separator. */
export function blobParam(bytes: ByteInput): BlobParam {
  let hex = '';
  for (const b of bytes) hex += HEX[b & 0xff];
  return { __hex: hex };
}

/** Bytes as the JSON array of numbers the native commands read. */
export function byteArray(bytes: ByteInput): number[] {
  return Array.from(bytes);
}
