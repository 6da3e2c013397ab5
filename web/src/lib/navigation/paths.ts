/**
 * Subtree tests on library paths. Names are case-sensitive and no character is a wildcard, so
 * a path lies below a folder exactly when it begins with the folder's path and "/".
 */

/** The text every descendant of `folder` begins with. */
export function descendantPrefix(folder: string): string {
  return folder.endsWith('/') ? folder : `${folder}/`;
}

/** Whether `path` is `folder` itself or lies below it. */
export function isWithin(path: string, folder: string): boolean {
  return path === folder || path.startsWith(descendantPrefix(folder));
}

/** Whether `path` lies strictly below `folder`. */
export function isBelow(path: string, folder: string): boolean {
  return path !== folder && path.startsWith(descendantPrefix(folder));
}

/**
 * The root that holds `path`: the longest root path equal to it or above it, so that nested
 * names never pick the wrong root.
 */
export function containingRoot<R extends { rootPath: string }>(
  path: string,
  roots: readonly R[],
): R | undefined {
  let best: R | undefined;
  for (const root of roots)
    if (isWithin(path, root.rootPath) && (!best || root.rootPath.length > best.rootPath.length))
      best = root;
  return best;
}

/**
 * SQL condition for the rows strictly below `folder`, as a range on the path text: "/" + 1 is
 * "0", so every path that continues the prefix sorts in [prefix, prefix with "0" for its "/").
 * Case-sensitive, no wildcards, and it can use the path's index.
 */
export function belowCondition(
  folder: string,
  column = 'p.path',
): { sql: string; params: string[] } {
  const prefix = descendantPrefix(folder);
  return {
    sql: `(${column} >= ? AND ${column} < ?)`,
    params: [prefix, `${prefix.slice(0, -1)}0`],
  };
}

/** The last "/"-separated segment of a path that has one, else the path itself. */
export function lastSegment(path: string): string {
  const segment = path.slice(path.lastIndexOf('/') + 1);
  return segment || path;
}
