import { byteArray } from './bytes';
import { invoke } from './transport';
import type { ByteInput, ExifData, ExifOutcome } from './types';

export function extractExif(path: string): Promise<ExifData> {
  return invoke<ExifData>('exif_extract', { path });
}

/** For each path, in order, what `extractExif` would answer: one round trip for them all. */
export function extractExifMany(paths: readonly string[]): Promise<ExifOutcome[]> {
  return invoke<ExifOutcome[]>('exif_extract_many', { paths });
}

export function extractExifFromBytes(bytes: ByteInput): Promise<ExifData> {
  return invoke<ExifData>('exif_extract_bytes', { bytes: byteArray(bytes) });
}
