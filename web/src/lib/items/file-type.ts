/** The parts of an `Item` that decide what kind of file it is. */
export interface TypedEntry {
  isFolder: boolean;
  mimeType?: string | null;
}

/** Image types the native thumbnail and analysis pipeline reads. */
export const PROCESSABLE_IMAGE_MIMES = [
  'image/jpeg',
  'image/png',
  'image/gif',
  'image/webp',
  'image/tiff',
  'image/heic',
  'image/heif',
] as const;

/** Video types the native side takes a preview frame from. */
export const THUMBABLE_VIDEO_MIMES = [
  'video/mp4',
  'video/quicktime',
  'video/x-msvideo',
  'video/x-matroska',
  'video/webm',
  'video/x-ms-wmv',
  'video/x-flv',
  'video/mpeg',
  'video/3gpp',
] as const;

/** Everything the analysis task selects: images first, then videos. */
export const VISION_PROCESSABLE_MIMES = [
  ...PROCESSABLE_IMAGE_MIMES,
  ...THUMBABLE_VIDEO_MIMES,
] as const;

/** `VISION_PROCESSABLE_MIMES` as an SQL list for `mime_type IN ...`. */
export const VISION_PROCESSABLE_SQL_IN = `(${VISION_PROCESSABLE_MIMES.map((m) => `'${m}'`).join(', ')})`;

const processableImages: ReadonlySet<string> = new Set(PROCESSABLE_IMAGE_MIMES);
const thumbableVideos: ReadonlySet<string> = new Set(THUMBABLE_VIDEO_MIMES);

type Mime = string | null | undefined;

export function isImageMime(mime: Mime): boolean {
  return mime?.startsWith('image/') ?? false;
}

export function isProcessableImageMime(mime: Mime): boolean {
  return mime != null && processableImages.has(mime);
}

export function isThumbableVideoMime(mime: Mime): boolean {
  return mime != null && thumbableVideos.has(mime);
}

export function isVideoMime(mime: Mime): boolean {
  return mime?.startsWith('video/') ?? false;
}

// A folder is never of a file type, whatever MIME type it carries.
function fileOf(item: TypedEntry, test: (mime: Mime) => boolean): boolean {
  return !item.isFolder && test(item.mimeType);
}

export function isImage(item: TypedEntry): boolean {
  return fileOf(item, isImageMime);
}

export function isProcessableImage(item: TypedEntry): boolean {
  return fileOf(item, isProcessableImageMime);
}

export function isThumbableVideo(item: TypedEntry): boolean {
  return fileOf(item, isThumbableVideoMime);
}

export function isVideo(item: TypedEntry): boolean {
  return fileOf(item, isVideoMime);
}
