/**
 * Canonical paths (absolute, "/"-separated, no trailing separator: the identity of a library
 * entry) and the file-name order of the rename page.
 */
import { splitFilename } from '@korvo/core';

// Linux paths are already canonical: "/" is the only separator and "\" is an ordinary
// character of a name, so neither direction changes anything.

/** The canonical form of an operating-system path. */
export function toCanonicalPath(osPath: string): string {
  return osPath;
}

/** The operating-system form of a canonical path. */
export function toOsPath(path: string): string {
  return path;
}

/** The text before the last "/"; "/" when that is the first character or there is none. */
export function getParentPath(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash <= 0 ? '/' : path.slice(0, slash);
}

/** The text after the last "/" (the whole text when there is none). */
export function getFilename(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** The path of `name` inside `folder`; the root "/" joins as "/name". */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

function compareUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * Stems first, extensions only between equal stems, both by UTF-16 code units: "a.jpg" comes
 * before "a (1).jpg", which a comparison of the whole names would reverse (" " sorts before ".").
 */
export function compareFilenames(a: string, b: string): number {
  const [stemA, extA] = splitFilename(a);
  const [stemB, extB] = splitFilename(b);
  return compareUnits(stemA, stemB) || compareUnits(extA, extB);
}

/** Whether `path` is `folder` itself or lies below it: exact, case-sensitive, no wildcards. */
export function isAtOrBelow(path: string, folder: string): boolean {
  return path === folder || path.startsWith(folder.endsWith('/') ? folder : `${folder}/`);
}

/**
 * Whether a path inside a root is hidden: some component below the root begins with ".", so
 * that everything inside a hidden folder (a Trash, a partial download's folder) is hidden too.
 */
export function isHiddenBelow(path: string, rootPath: string): boolean {
  const rest = isAtOrBelow(path, rootPath) ? path.slice(rootPath.length) : path;
  return rest.split('/').some((part) => part.startsWith('.'));
}
