import { invoke } from './transport';
import type { SqlParam, SqlRow } from './types';

/** Runs a query; rows are arrays of values in SELECT column order. */
export function dbSelect(sql: string, params: readonly SqlParam[] = []): Promise<SqlRow[]> {
  return invoke<SqlRow[]>('db_select', { sql, params });
}

/** Runs one statement; resolves with the number of changed rows. */
export function dbExecute(sql: string, params: readonly SqlParam[] = []): Promise<number> {
  return invoke<number>('db_execute', { sql, params });
}

/** Runs several statements separated by ";", without parameters. */
export async function dbExecuteBatch(sql: string): Promise<void> {
  await invoke('db_execute_batch', { sql });
}
