import { afterEach, describe, expect, it, vi } from 'vitest';
import { browseSrc, fullResSrc, imageSrc, shouldUpgrade, THUMBNAIL_SIZE } from './thumbnail';
import { mimeFromExtension } from './mime-map';

const MTIME = '2024-01-15T14:30:45.123Z';

function file(path: string) {
  const filename = path.slice(path.lastIndexOf('/') + 1);
  return { path, isFolder: false, mimeType: mimeFromExtension(filename), modifiedAt: MTIME };
}

describe('imageSrc', () => {
  it.each([
    ['/photos/a.jpg', MTIME, false, `image://localhost/%2Fphotos%2Fa.jpg?mtime=${MTIME}`],
    ['/photos/a.jpg', MTIME, true, `image://localhost/%2Fphotos%2Fa.jpg?mtime=${MTIME}&full=1`],
    ['/photos/a.jpg', undefined, false, 'image://localhost/%2Fphotos%2Fa.jpg?mtime='],
    ['/photos/a.jpg', null, true, 'image://localhost/%2Fphotos%2Fa.jpg?mtime=&full=1'],
    [
      '/My Photos/#1 ?what/été/日本.jpg',
      '1',
      false,
      'image://localhost/%2FMy%20Photos%2F%231%20%3Fwhat%2F%C3%A9t%C3%A9%2F%E6%97%A5%E6%9C%AC.jpg?mtime=1',
    ],
    [
      "/a/-_.!~*'()&=+%.png",
      '',
      false,
      "image://localhost/%2Fa%2F-_.!~*'()%26%3D%2B%25.png?mtime=",
    ],
  ])('%j, %j, full %j', (path, mtime, full, url) => {
    expect(imageSrc(path, mtime, full)).toBe(url);
  });

  it('gives nothing for an empty or missing path', () => {
    expect(imageSrc('', MTIME)).toBeUndefined();
    expect(imageSrc(undefined)).toBeUndefined();
    expect(imageSrc(null, MTIME, true)).toBeUndefined();
  });

  it('gives a changed file a new URL', () => {
    expect(imageSrc('/a.jpg', '2024-01-01T00:00:00.000Z')).not.toBe(
      imageSrc('/a.jpg', '2024-01-02T00:00:00.000Z'),
    );
  });
});

describe('browseSrc and fullResSrc', () => {
  it.each([
    ['/p/photo.HEIC', true, true],
    ['/p/photo.jpg', true, true],
    ['/p/clip.mov', true, false],
    ['/p/clip.mkv', true, false],
    ['/p/photo.avif', false, false],
    ['/p/photo.bmp', false, false],
    ['/p/logo.svg', false, false],
    ['/p/favicon.ico', false, false],
    ['/p/song.mp3', false, false],
    ['/p/Makefile', false, false],
  ])('%s: thumbnail %j, full resolution %j', (path, thumb, full) => {
    const item = file(path);
    const encoded = encodeURIComponent(path);
    expect(browseSrc(item)).toBe(thumb ? `image://localhost/${encoded}?mtime=${MTIME}` : undefined);
    expect(fullResSrc(item)).toBe(
      full ? `image://localhost/${encoded}?mtime=${MTIME}&full=1` : undefined,
    );
  });

  it('gives a folder no picture even with an image-like name', () => {
    const folder = { path: '/p/album.jpg', isFolder: true, mimeType: 'image/jpeg' };
    expect(browseSrc(folder)).toBeUndefined();
    expect(fullResSrc(folder)).toBeUndefined();
  });

  it('leaves the time empty for an item without one', () => {
    const item = { path: '/p/a.png', isFolder: false, mimeType: 'image/png' };
    expect(browseSrc(item)).toBe('image://localhost/%2Fp%2Fa.png?mtime=');
  });
});

describe('shouldUpgrade', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [256, 2, false],
    [257, 2, true],
    [512, 1, false],
    [513, 1, true],
    [200, 3, true],
    [0, 2, false],
  ])('size %d at ratio %d: %j', (size, ratio, expected) => {
    expect(shouldUpgrade(size, ratio)).toBe(expected);
  });

  it("uses the window's pixel ratio by default", () => {
    vi.stubGlobal('devicePixelRatio', 2);
    expect(shouldUpgrade(257)).toBe(true);
    vi.stubGlobal('devicePixelRatio', 1);
    expect(shouldUpgrade(257)).toBe(false);
    expect(THUMBNAIL_SIZE).toBe(512);
  });
});
