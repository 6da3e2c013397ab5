import { describe, expect, it } from 'vitest';
import {
  isImage,
  isImageMime,
  isProcessableImage,
  isProcessableImageMime,
  isThumbableVideo,
  isThumbableVideoMime,
  isVideo,
  isVideoMime,
  PROCESSABLE_IMAGE_MIMES,
  THUMBABLE_VIDEO_MIMES,
  VISION_PROCESSABLE_MIMES,
  VISION_PROCESSABLE_SQL_IN,
} from './file-type';

describe('type sets', () => {
  it('lists the processable images and thumbable videos in order, images first', () => {
    expect(PROCESSABLE_IMAGE_MIMES).toEqual([
      'image/jpeg',
      'image/png',
      'image/gif',
      'image/webp',
      'image/tiff',
      'image/heic',
      'image/heif',
    ]);
    expect(THUMBABLE_VIDEO_MIMES).toEqual([
      'video/mp4',
      'video/quicktime',
      'video/x-msvideo',
      'video/x-matroska',
      'video/webm',
      'video/x-ms-wmv',
      'video/x-flv',
      'video/mpeg',
      'video/3gpp',
    ]);
    expect(VISION_PROCESSABLE_MIMES).toEqual([
      ...PROCESSABLE_IMAGE_MIMES,
      ...THUMBABLE_VIDEO_MIMES,
    ]);
  });

  it('writes the set as an SQL list', () => {
    expect(VISION_PROCESSABLE_SQL_IN).toBe(
      "('image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/tiff', 'image/heic', " +
        "'image/heif', 'video/mp4', 'video/quicktime', 'video/x-msvideo', 'video/x-matroska', " +
        "'video/webm', 'video/x-ms-wmv', 'video/x-flv', 'video/mpeg', 'video/3gpp')",
    );
  });
});

describe('type predicates', () => {
  // [mime, image, processable image, video, thumbable video]
  const cases: [string | undefined, boolean, boolean, boolean, boolean][] = [
    ['image/jpeg', true, true, false, false],
    ['image/heic', true, true, false, false],
    ['image/heif', true, true, false, false],
    ['image/avif', true, false, false, false],
    ['image/bmp', true, false, false, false],
    ['image/svg+xml', true, false, false, false],
    ['image/x-icon', true, false, false, false],
    ['video/mp4', false, false, true, true],
    ['video/3gpp', false, false, true, true],
    ['video/x-unknown', false, false, true, false],
    ['audio/mpeg', false, false, false, false],
    ['application/octet-stream', false, false, false, false],
    [undefined, false, false, false, false],
  ];

  it.each(cases)('%s', (mime, image, processable, video, thumbable) => {
    expect([
      isImageMime(mime),
      isProcessableImageMime(mime),
      isVideoMime(mime),
      isThumbableVideoMime(mime),
    ]).toEqual([image, processable, video, thumbable]);
    const file = { isFolder: false, mimeType: mime };
    expect([
      isImage(file),
      isProcessableImage(file),
      isVideo(file),
      isThumbableVideo(file),
    ]).toEqual([image, processable, video, thumbable]);
    const folder = { isFolder: true, mimeType: mime };
    expect([
      isImage(folder),
      isProcessableImage(folder),
      isVideo(folder),
      isThumbableVideo(folder),
    ]).toEqual([false, false, false, false]);
  });

  it('treats a null MIME type like a missing one', () => {
    expect(isImage({ isFolder: false, mimeType: null })).toBe(false);
    expect(isProcessableImageMime(null)).toBe(false);
  });
});
