import { describe, expect, it } from 'vitest';
import {
  compareFilenames,
  getFilename,
  getParentPath,
  isAtOrBelow,
  isHiddenBelow,
  joinPath,
} from './paths';

describe('paths', () => {
  it.each([
    ['/photo.jpg', '/', 'photo.jpg'],
    ['/a/b/c.jpg', '/a/b', 'c.jpg'],
    ['name', '/', 'name'],
    ['/', '/', ''],
  ])('%s has the parent %s and the name %s', (path, parent, name) => {
    expect(getParentPath(path)).toBe(parent);
    expect(getFilename(path)).toBe(name);
  });

  it('joins below the root without a doubled separator', () => {
    expect(joinPath('/', 'a.jpg')).toBe('/a.jpg');
    expect(joinPath('/a', 'b.jpg')).toBe('/a/b.jpg');
  });

  it.each([
    ['a.jpg', 'a (1).jpg', -1],
    ['a.jpg', 'a.png', -1],
    ['B.jpg', 'a.jpg', -1],
    ['a.jpg', 'a.jpg', 0],
    ['archive.tar.gz', 'archive.tar (2).gz', -1],
    ['notes', 'notes (2)', -1],
    ['a.jpg', 'A.jpg', 1],
  ])('compareFilenames(%s, %s) is %i', (a, b, order) => {
    expect(compareFilenames(a, b)).toBe(order);
    expect(compareFilenames(b, a)).toBe(-order || 0);
  });

  it.each([
    ['/Photos', '/Photos', true],
    ['/Photos/a.jpg', '/Photos', true],
    ['/Photos2/a.jpg', '/Photos', false],
    ['/photos/a.jpg', '/Photos', false],
    ['/a.jpg', '/', true],
  ])('%s is at or below %s: %s', (path, folder, inside) => {
    expect(isAtOrBelow(path, folder)).toBe(inside);
  });

  it.each([
    ['/Photos/.part.jpg', true],
    ['/Photos/.Trash-0/files/a.jpg', true],
    ['/Photos/a/.cache/b.jpg', true],
    ['/Photos/a/b.jpg', false],
    ['/Photos/a.b/c.jpg', false],
    ['/Photos', false],
  ])('below the root /Photos, %s is hidden: %s', (path, hidden) => {
    expect(isHiddenBelow(path, '/Photos')).toBe(hidden);
  });

  it('looks only below the root for hidden names', () => {
    expect(isHiddenBelow('/home/u/.photos/a.jpg', '/home/u/.photos')).toBe(false);
  });
});
