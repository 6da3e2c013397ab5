import { describe, expect, it } from 'vitest';
import { lensUrl, thumbName } from './lens';
import { shareContentType } from './share';
import { encodePathSegment } from './upload';

describe('item action helpers', () => {
  it.each([
    ['photo.heic', 'photo.jpg'],
    ['archive.tar.gz', 'archive.tar.jpg'],
    ['.hidden', '.hidden.jpg'],
    ['README', 'README.jpg'],
    ['trailing.', 'trailing.jpg'],
  ])('thumbName(%j) is %j', (name, thumb) => {
    expect(thumbName(name)).toBe(thumb);
  });

  it('puts the public URL into the search page as one encoded component', () => {
    const publicUrl = 'https://files.test/0f8e/My Photo #1?a=b&c.jpg';
    const url = new URL(lensUrl(publicUrl));
    expect(url.origin + url.pathname).toBe('https://lens.google.com/upload');
    expect([...url.searchParams.keys()]).toEqual(['url']);
    expect(url.searchParams.get('url')).toBe(publicUrl);
    expect(lensUrl("a:/?&=# !~*'()")).toBe(
      "https://lens.google.com/upload?url=a%3A%2F%3F%26%3D%23%20!~*'()",
    );
  });

  it.each([
    [{ filename: 'a.jpg', mimeType: 'image/x-custom' }, 'image/x-custom'],
    [{ filename: 'A.HEIC' }, 'image/heic'],
    [{ filename: 'a.heic', mimeType: '' }, 'image/heic'],
    [{ filename: 'a.unknownext' }, 'application/octet-stream'],
    [{ filename: 'noextension' }, 'application/octet-stream'],
  ])('shareContentType(%j) is %s', (item, type) => {
    expect(shareContentType(item)).toBe(type);
  });

  it('encodes every file-name character but the unreserved ones', () => {
    expect(encodePathSegment("a b#?%+&=!*'()~._-é/")).toBe(
      'a%20b%23%3F%25%2B%26%3D%21%2A%27%28%29~._-%C3%A9%2F',
    );
  });
});
