/**
 * The one way to select a folder's subtree. The test is an exact, case-sensitive prefix test
 * written as a range on the path text: every text that continues "<folder>/" sorts in
 * ["<folder>/", "<folder>0") under the binary collation ("0" follows "/"), so no character
 * acts as a wildcard and the primary-key index serves the range.
 */
import type { SqlParam } from '$lib/bridge';

export interface Condition {
  sql: string;
  params: SqlParam[];
}

function prefixOf(folder: string): string {
  return folder.endsWith('/') ? folder : `${folder}/`;
}

/** Rows whose `column` lies below the folder (the folder itself excluded). */
export function belowCondition(folder: string, column = 'path'): Condition {
  const prefix = prefixOf(folder);
  return {
    sql: `(${column} >= ? AND ${column} < ?)`,
    params: [prefix, `${prefix.slice(0, -1)}0`],
  };
}

/** Rows whose `column` is the folder itself or lies below it. */
export function subtreeCondition(folder: string, column = 'path'): Condition {
  const below = belowCondition(folder, column);
  return { sql: `(${column} = ? OR ${below.sql})`, params: [folder, ...below.params] };
}

/** Rows whose `column` is one of the folders or lies below one; no row for no folder. */
export function subtreesCondition(folders: readonly string[], column = 'path'): Condition {
  if (folders.length === 0) return { sql: '(0)', params: [] };
  const each = folders.map((folder) => subtreeCondition(folder, column));
  return {
    sql: `(${each.map((c) => c.sql).join(' OR ')})`,
    params: each.flatMap((c) => c.params),
  };
}
