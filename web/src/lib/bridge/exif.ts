import { byteArray } from './bytes';
import { invoke } from './transport';
import type { ByteInput, ExifData } from './types';

export function extractExif(path: string): Promise<ExifData> {
  return invoke<ExifData>('exif_extract', { path });
}

export function extractExifFromBytes(bytes: ByteInput): Promise<ExifData> {
  return invoke<ExifData>('exif_extract_bytes', { bytes: byteArray(bytes) });
}
