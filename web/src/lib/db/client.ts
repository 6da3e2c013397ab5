/**
 * The front end's way to the library database: SQL text with positional "?" parameters.
 * Rows arrive as arrays in SELECT column order and become objects through a list of field
 * names. Nothing here catches: a failure rejects with the native error string.
 */
import { dbExecute, dbExecuteBatch, dbSelect, type SqlParam } from '$lib/bridge';

/** One object per row: names[i] takes cell i; extra cells are dropped, missing ones left out. */
export async function query<T = Record<string, unknown>>(
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T[]> {
  const rows = await dbSelect(sql, params);
  return rows.map((row) => {
    const object: Record<string, unknown> = {};
    const n = Math.min(names.length, row.length);
    for (let i = 0; i < n; i++) object[names[i] as string] = row[i];
    return object as T;
  });
}

/** The first row's object, or undefined when there is none. The statement runs to its end. */
export async function queryOne<T = Record<string, unknown>>(
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T | undefined> {
  const rows = await query<T>(sql, params, names);
  return rows[0];
}

/** Runs one statement; resolves to the changed-row count. */
export function execute(sql: string, params: readonly SqlParam[] = []): Promise<number> {
  return dbExecute(sql, params);
}

/** Runs several statements without parameters. */
export function executeBatch(sql: string): Promise<void> {
  return dbExecuteBatch(sql);
}

export const db = { query, queryOne, execute, executeBatch };
