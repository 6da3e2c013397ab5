/**
 * The migration runner. A migration counts as applied exactly when its `_migrations` row
 * exists. Each migration runs together with its record in one transaction, so a failure part
 * way (or while writing the record) leaves the database as it was and the next start simply
 * tries again, instead of tripping over half-created objects such as existing triggers.
 */
import { dbExecute, dbExecuteBatch, dbSelect } from '$lib/bridge';
import { assert } from '@korvo/core';
import { INITIAL_SCHEMA } from './schema';

export interface Migration {
  id: number;
  name: string;
  sql: string;
}

const BOOTSTRAP = `CREATE TABLE IF NOT EXISTS _migrations (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL
)`;

/** Applied in this order; new migrations are appended with the next id. */
const migrations: Migration[] = [];

/**
 * Work on the stored rows too slow for the start (reading every photo again), done in the
 * background afterwards and recorded like a migration once complete, so that it is done once.
 * Its ids come from the migrations' sequence: a migration appended later takes the next id.
 */
export const STORED_PHOTOS_REREAD = { id: 2, name: '002-stored-photos-reread' } as const;
const LATER = [STORED_PHOTOS_REREAD];

/** Whether work done after the start is recorded as complete. */
export async function isRecorded(m: Pick<Migration, 'id'>): Promise<boolean> {
  return (await dbSelect('SELECT 1 FROM _migrations WHERE id = ?', [m.id])).length > 0;
}

/** Records work done after the start as complete; a second record changes nothing. */
export async function record(m: Pick<Migration, 'id' | 'name'>): Promise<void> {
  await dbExecute(
    "INSERT OR IGNORE INTO _migrations (id, name, applied_at) VALUES (?, ?, datetime('now'))",
    [m.id, m.name],
  );
}

/** Adds the initial schema as migration 1, "001-initial"; later calls do nothing. */
export function registerInitialSchema(sql: string): void {
  if (migrations.some((m) => m.id === 1)) return;
  migrations.push({ id: 1, name: '001-initial', sql });
}

function sqlText(value: string): string {
  return `'${value.replaceAll("'", "''")}'`;
}

function recordStatement(m: Migration): string {
  assert(Number.isSafeInteger(m.id), `migration id must be an integer: ${m.id}`);
  return (
    `INSERT INTO _migrations (id, name, applied_at) ` +
    `VALUES (${m.id}, ${sqlText(m.name)}, datetime('now'))`
  );
}

async function applyInTransaction(m: Migration): Promise<void> {
  try {
    // One batch: nothing else can run on the shared connection between BEGIN and COMMIT.
    await dbExecuteBatch(`BEGIN IMMEDIATE;\n${m.sql}\n;\n${recordStatement(m)};\nCOMMIT;`);
  } catch (error) {
    try {
      await dbExecuteBatch('ROLLBACK');
    } catch (rollbackError) {
      // No transaction is open when BEGIN itself failed; the first error is the one to report.
      console.warn(`[db] rollback after failed migration ${m.name}:`, rollbackError);
    }
    throw error;
  }
}

/**
 * Applies the migrations not yet recorded, in list order; resolves to how many it applied.
 * Rejects with the native error string of the first failure.
 */
export async function runMigrations(list: readonly Migration[] = migrations): Promise<number> {
  await dbExecuteBatch(BOOTSTRAP);
  const rows = await dbSelect('SELECT id FROM _migrations ORDER BY id');
  const applied = new Set(rows.map((row) => row[0]));
  let count = 0;
  for (const m of list) {
    if (applied.has(m.id)) continue;
    await applyInTransaction(m);
    count++;
  }
  return count;
}

/** Registers the initial schema and runs the pending migrations: 1 on a new database, then 0. */
export async function initDatabase(): Promise<number> {
  registerInitialSchema(INITIAL_SCHEMA);
  for (const m of migrations)
    assert(!LATER.some((later) => later.id === m.id), `migration id ${m.id} is taken`);
  return runMigrations();
}
