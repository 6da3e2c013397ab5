import { isProcessableImage, isThumbableVideo, type TypedEntry } from './file-type';

/** Longest edge, in pixels, of every thumbnail the native side makes. */
export const THUMBNAIL_SIZE = 512;

/** The parts of an `Item` that its picture URLs are built from. */
export interface PictureEntry extends TypedEntry {
  path: string;
  modifiedAt?: string | null;
}

/**
 * The `image` scheme URL of a file: the path as one encoded URI component ("/" included), the
 * modification time as stored (so a changed file gets a new URL and cache entry), and
 * "&full=1" for the full-resolution picture instead of the thumbnail.
 */
export function imageSrc(
  path: string | null | undefined,
  mtime?: string | null,
  full = false,
): string | undefined {
  if (!path) return undefined;
  const url = `image://localhost/${encodeURIComponent(path)}?mtime=${mtime ?? ''}`;
  return full ? `${url}&full=1` : url;
}

/** The thumbnail URL of a processable image or a thumbable video. */
export function browseSrc(item: PictureEntry): string | undefined {
  if (!isProcessableImage(item) && !isThumbableVideo(item)) return undefined;
  return imageSrc(item.path, item.modifiedAt);
}

/** The full-resolution URL of a processable image (videos have none). */
export function fullResSrc(item: PictureEntry): string | undefined {
  if (!isProcessableImage(item)) return undefined;
  return imageSrc(item.path, item.modifiedAt, true);
}

/** True when a thumbnail shown at `size` CSS pixels would be enlarged on this display. */
export function shouldUpgrade(size: number, ratio: number = windowPixelRatio()): boolean {
  return size * ratio > THUMBNAIL_SIZE;
}

function windowPixelRatio(): number {
  return (typeof window !== 'undefined' && window.devicePixelRatio) || 1;
}
