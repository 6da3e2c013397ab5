// The migration runner against the real native commands (korvo-ipc).
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { dbExecuteBatch, dbSelect, setTransport, type Transport } from '$lib/bridge';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { initDatabase, runMigrations, type Migration } from './migrations';
import { INITIAL_SCHEMA } from './schema';

// A fresh data directory for every test.
let ipc: KorvoIpc | undefined;

/** Every schema object but the engine's own and the virtual tables' shadow tables. */
async function schemaObjects(): Promise<string[]> {
  const rows = await dbSelect(
    "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' " +
      "AND NOT (type = 'table' AND (name GLOB 'photos_fts_*' OR name GLOB '*_embeddings_*')) " +
      'ORDER BY 1',
  );
  return rows.map((r) => r[0] as string);
}

/** Records the commands sent while `fn` runs. */
async function commandsDuring(fn: () => Promise<unknown>): Promise<[string, unknown][]> {
  const sent: [string, unknown][] = [];
  const real = ipc!.transport;
  const recording: Transport = (cmd, args) => {
    sent.push([cmd, args.sql]);
    return real(cmd, args);
  };
  const previous = setTransport(recording);
  try {
    await fn();
  } finally {
    setTransport(previous);
  }
  return sent;
}

const INITIAL: Migration = { id: 1, name: '001-initial', sql: INITIAL_SCHEMA };

const EXPECTED_OBJECTS = [
  'index idx_faces_person',
  'index idx_faces_photo',
  'index idx_photos_parent',
  'index idx_photos_taken_at',
  'table _migrations',
  'table face_embeddings',
  'table faces',
  'table people',
  'table photo_embeddings',
  'table photos',
  'table photos_ai',
  'table photos_fts',
  'table roots',
  'trigger photos_fts_ai_ai_insert',
  'trigger photos_fts_ai_ai_update',
  'trigger photos_fts_ai_delete',
  'trigger photos_fts_ai_insert',
  'trigger photos_fts_ai_rename',
];

describe.skipIf(!korvoIpcAvailable())('migrations', () => {
  beforeEach(async () => {
    ipc = await startKorvoIpc();
  });
  afterEach(() => ipc?.close());

  it('create the library once: one migration on a new database, none on the next start', async () => {
    await expect(initDatabase()).resolves.toBe(1);
    expect(await schemaObjects()).toEqual(EXPECTED_OBJECTS);
    const records = await dbSelect('SELECT id, name, applied_at FROM _migrations');
    expect(records).toEqual([
      [1, '001-initial', expect.stringMatching(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)],
    ]);

    const sent = await commandsDuring(async () => expect(await initDatabase()).toBe(0));
    expect(sent).toEqual([
      ['db_execute_batch', expect.stringMatching(/^CREATE TABLE IF NOT EXISTS _migrations/)],
      ['db_select', 'SELECT id FROM _migrations ORDER BY id'],
    ]);
    expect(await dbSelect('SELECT count(*) FROM _migrations')).toEqual([[1]]);
  });

  it('apply pending migrations in list order and skip recorded ones', async () => {
    const later: Migration = { id: 2, name: "002-it's", sql: 'CREATE TABLE extra (x)' };
    await expect(runMigrations([INITIAL])).resolves.toBe(1);
    await expect(runMigrations([INITIAL, later])).resolves.toBe(1);
    expect(await dbSelect('SELECT id, name FROM _migrations ORDER BY id')).toEqual([
      [1, '001-initial'],
      [2, "002-it's"],
    ]);
    await expect(runMigrations([INITIAL, later])).resolves.toBe(0);
  });

  it('leave nothing behind when a migration fails part way, so the next start succeeds', async () => {
    const failing: Migration = { ...INITIAL, sql: `${INITIAL_SCHEMA}\nSELECT no_such_function();` };
    await expect(runMigrations([failing])).rejects.toMatch(
      /^Batch execute error: no such function: no_such_function/,
    );
    expect(await schemaObjects()).toEqual(['table _migrations']);
    expect(await dbSelect('SELECT count(*) FROM _migrations')).toEqual([[0]]);
    // The connection is not left inside a transaction.
    await dbExecuteBatch('BEGIN; COMMIT;');

    await expect(runMigrations([INITIAL])).resolves.toBe(1);
    expect(await schemaObjects()).toEqual(EXPECTED_OBJECTS);
  });

  it('roll the schema back when its record cannot be written', async () => {
    // The record insert then violates the primary key, after the whole schema ran.
    const clashing: Migration = {
      ...INITIAL,
      sql: `${INITIAL_SCHEMA}\nINSERT INTO _migrations VALUES (1, 'early', 'now');`,
    };
    await expect(runMigrations([clashing])).rejects.toBe(
      'Batch execute error: UNIQUE constraint failed: _migrations.id',
    );
    expect(await schemaObjects()).toEqual(['table _migrations']);
    await expect(runMigrations([INITIAL])).resolves.toBe(1);
  });
});
