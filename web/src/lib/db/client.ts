/**
 * The front end's way to the library database: SQL text with positional "?" parameters.
 * Rows arrive as arrays in SELECT column order and become objects through a list of field
 * names. Nothing here catches: a failure rejects with the native error string.
 */
import { dbExecute, dbExecuteBatch, dbSelect, type SqlParam } from '$lib/bridge';

type RowMapper = (row: readonly unknown[]) => Record<string, unknown>;

// Mappers by name list (usually a module constant), each with the names it was made for.
const mappers = new WeakMap<readonly string[], { fields: string[]; mapper: RowMapper | null }[]>();

// Below this many rows the plain loop costs less than making a mapper.
const MAPPER_MIN_ROWS = 64;

/**
 * A function that builds a row's object from `names[0..n)` as one literal: every object gets
 * its final shape at once instead of a property at a time, which for thousands of rows is
 * several times faster. The names are written as JSON string literals, so they are never read
 * as code. Null when the page may not make functions from text.
 */
function rowMapper(names: readonly string[], n: number): RowMapper | null {
  let made = mappers.get(names);
  if (!made) mappers.set(names, (made = []));
  const known = made.find(
    (m) => m.fields.length === n && m.fields.every((name, i) => name === names[i]),
  );
  if (known) return known.mapper;
  const fields = names.slice(0, n);
  let mapper: RowMapper | null = null;
  // A literal "__proto__" member would set the prototype; the loop's assignment is kept then.
  if (!fields.includes('__proto__')) {
    const body = fields.map((name, i) => `${JSON.stringify(name)}: row[${i}]`).join(', ');
    try {
      mapper = new Function('row', `return { ${body} };`) as RowMapper;
    } catch {
      mapper = null;
    }
  }
  made.push({ fields, mapper });
  return mapper;
}

function mapRow(row: readonly unknown[], names: readonly string[]): Record<string, unknown> {
  const object: Record<string, unknown> = {};
  const n = Math.min(names.length, row.length);
  for (let i = 0; i < n; i++) object[names[i] as string] = row[i];
  return object;
}

/** One object per row: names[i] takes cell i; extra cells are dropped, missing ones left out. */
export async function query<T = Record<string, unknown>>(
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T[]> {
  const rows = await dbSelect(sql, params);
  const out = new Array<T>(rows.length);
  // Every row of one answer has the statement's column count.
  const width = rows[0]?.length ?? 0;
  const n = Math.min(names.length, width);
  const mapper = rows.length >= MAPPER_MIN_ROWS ? rowMapper(names, n) : null;
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r] as unknown[];
    out[r] = (mapper && row.length === width ? mapper(row) : mapRow(row, names)) as T;
  }
  return out;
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
