#!/usr/bin/env node
// Folder sync of a generated tree of small JPEGs with EXIF: a first `syncFolderDeep` into a fresh
// library, then, after 1% of the files changed (a third rewritten with a new size, a third
// deleted, a third added), a second one; then another 1% changed and the start-up rescan
// (`rescanRoot`). Each runs the front end's own engine against the real native commands
// (korvo-ipc). Beside each, in the same run:
// - `find` listing the tree (path, type, size, time) plus one sqlite3 shell transaction writing
//   the same rows into the same schema without the vector tables (upserts into the filled table
//   the second time): the floor of each pass, goal at most 2.0x;
// - `find` plus `exiv2` reading the EXIF of the files the pass reads (all of them first, the
//   changed ones second);
// - for the rescan, `find -newer` plus `exiv2` of the files changed since the last pass: goal at
//   most 2.0x;
// and the time of a trivial korvo-ipc call, the unit of the round-trip budget.
//
//   node bench/sync.mjs [--files 30000] [--per-folder 100] [--keep]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc; sqlite3, find and exiv2 are taken from PATH.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, unlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { makePhotoTree, photoBytes, random, TREE } from './photo-tree.mjs';
import { frontEnd, option } from './front-end.mjs';

const FILES = option('files', 30000);
const PER_FOLDER = option('per-folder', TREE.perFolder);
const KEEP = process.argv.includes('--keep');
const TRIVIAL_CALLS = 2000;
// The round trips a file may cost in one pass, in units of the trivial call.
const GOAL = 4;
// Each pass against its floor (find + one transaction), the rescan against its peer.
const RATIO_GOAL = 2.0;

const vite = await frontEnd();
const load = vite.load;

const { startKorvoIpc } = await load('/src/lib/bridge/testing.ts');
const { setTransport, invoke } = await load('/src/lib/bridge/index.ts');
const { initDatabase } = await load('/src/lib/db/migrations.ts');
const { query } = await load('/src/lib/db/client.ts');
const { INITIAL_SCHEMA } = await load('/src/lib/db/schema.ts');
const { open } = await load('/src/lib/platform/dialog.ts');
const { syncFolderDeep } = await load('/src/lib/sync/engine.ts');
const { rescanRoot } = await load('/src/lib/sync/rescan.ts');
const { jpegWithExif } = await load('/src/lib/sync/exif-fixture.ts');

// ---- The tree -----------------------------------------------------------------------------

const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'korvo-sync-bench-')));
const root = join(tmp, 'Photos');
const tree = makePhotoTree(jpegWithExif, root, { files: FILES, perFolder: PER_FOLDER });
const { files } = tree;
console.log(
  `tree: ${files.length} JPEGs in ${tree.folders} folders (${tree.albums} albums), made in ${(tree.ms / 1000).toFixed(1)} s`,
);

// ---- The program, with every command timed by kind ----------------------------------------

const answers = join(tmp, 'answers.json');
writeFileSync(answers, JSON.stringify([root]));
const ipc = await startKorvoIpc({ env: { KORVO_DIALOG_ANSWERS: answers } });
const inner = ipc.transport;
let stats;
const kindOf = (cmd) =>
  cmd.startsWith('plugin:fs|')
    ? 'listing'
    : cmd.startsWith('exif_extract')
      ? 'exif'
      : cmd.startsWith('db_')
        ? 'statements'
        : 'other';
function resetStats() {
  stats = { listing: [0, 0, 0], exif: [0, 0, 0], statements: [0, 0, 0], other: [0, 0, 0] };
}
resetStats();
setTransport(async (cmd, args) => {
  const started = performance.now();
  try {
    return await inner(cmd, args);
  } finally {
    const s = stats[kindOf(cmd)];
    s[0]++;
    // Files the call is about: a list of paths counts each.
    s[2] += Array.isArray(args?.paths) ? args.paths.length : 1;
    s[1] += performance.now() - started;
  }
});

const ms = (x) => `${x.toFixed(0)} ms`;

async function trivialCall() {
  for (let i = 0; i < 100; i++) await invoke('plugin:os|platform');
  const started = performance.now();
  for (let i = 0; i < TRIVIAL_CALLS; i++) await invoke('plugin:os|platform');
  return (performance.now() - started) / TRIVIAL_CALLS;
}

// ---- The peer: find + one sqlite3 transaction ------------------------------------------------

const peerDb = join(tmp, 'peer.db');
// The same statements with one commit each, as the engine's calls commit: the floor of that design.
const peerAutocommitDb = join(tmp, 'peer-autocommit.db');
// The same schema without the vector tables, which the shell cannot load.
const peerSchema = INITIAL_SCHEMA.replace(
  /CREATE VIRTUAL TABLE IF NOT EXISTS \w+ USING vec0 \([^;]*\);/g,
  '',
);
for (const db of [peerDb, peerAutocommitDb])
  execFileSync('sqlite3', [db], { input: `PRAGMA journal_mode=WAL;\n${peerSchema}` });

const quote = (s) => `'${s.replaceAll("'", "''")}'`;
const UPSERT =
  'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, modified_at, created_at, updated_at) VALUES ';
const ON_CONFLICT =
  ' ON CONFLICT(path) DO UPDATE SET parent_path = excluded.parent_path, ' +
  'mime_type = excluded.mime_type, size = excluded.size, modified_at = excluded.modified_at, updated_at = excluded.updated_at;';

function peerPass(removed) {
  let started = performance.now();
  const listing = execFileSync('find', [root, '-mindepth', '1', '-printf', '%p\t%y\t%s\t%T@\n'], {
    encoding: 'utf8',
    maxBuffer: 1 << 30,
  });
  const findMs = performance.now() - started;
  const now = quote(new Date().toISOString());
  const lines = [];
  for (const line of listing.split('\n')) {
    if (!line) continue;
    const [path, type, size, mtime] = line.split('\t');
    const slash = path.lastIndexOf('/');
    const folder = type === 'd';
    const time = quote(new Date(Number(mtime) * 1000).toISOString());
    lines.push(
      `${UPSERT}(${quote(path)}, ${quote(path.slice(slash + 1))}, ${folder ? 1 : 0}, ${quote(path.slice(0, slash))}, ` +
        `${folder ? 'NULL' : "'image/jpeg'"}, ${folder ? 'NULL' : size}, ${folder ? 'NULL' : time}, ${now}, ${now})${ON_CONFLICT}`,
    );
  }
  for (const path of removed) lines.push(`DELETE FROM photos WHERE path = ${quote(path)};`);
  const statements = lines.join('\n');
  const run = (db, script) => {
    const t = performance.now();
    execFileSync('sqlite3', [db], { input: script, maxBuffer: 1 << 26 });
    return performance.now() - t;
  };
  const sqliteMs = run(peerDb, `BEGIN;\n${statements}\nCOMMIT;\n`);
  const autocommitMs = run(peerAutocommitDb, `PRAGMA synchronous=NORMAL;\n${statements}\n`);
  return { findMs, sqliteMs, autocommitMs, rows: lines.length };
}

/** `exiv2` printing the EXIF of the files, as many to a process as the command line holds. */
function exiv2Ms(paths) {
  const started = performance.now();
  const input = paths.join('\0');
  const r = spawnSync(
    'xargs',
    [
      '-0',
      '-r',
      'exiv2',
      '-q',
      '-K',
      'Exif.Image.Make',
      '-K',
      'Exif.Photo.DateTimeOriginal',
      '-Pv',
    ],
    {
      input,
      maxBuffer: 1 << 28,
    },
  );
  if (r.error) throw r.error;
  return performance.now() - started;
}

function findMs(args) {
  const started = performance.now();
  const out = execFileSync('find', args, { encoding: 'utf8', maxBuffer: 1 << 30 });
  return { ms: performance.now() - started, lines: out.split('\n').filter(Boolean) };
}

const verdict = (ratio, goal) =>
  `${ratio.toFixed(2)}x (goal: at most ${goal.toFixed(1)}x) ${ratio <= goal ? 'met' : 'NOT met'}`;

// ---- Passes ---------------------------------------------------------------------------------

async function pass(name, removed, read) {
  const trivialBefore = await trivialCall();
  resetStats();
  const log = console.log;
  console.log = () => {};
  const started = performance.now();
  const result = await syncFolderDeep(root);
  const wallMs = performance.now() - started;
  console.log = log;
  if (!result.ok) throw new Error(`${name}: ${result.error.message}`);
  const s = stats;
  // The machine's load moves the unit: it is taken before and after the pass.
  const trivialAfter = await trivialCall();
  const trivial = (trivialBefore + trivialAfter) / 2;
  const peer = peerPass(removed);
  const limitMs = peer.findMs + peer.sqliteMs;
  const exifMs = findMs([root, '-name', '*.jpg']).ms + exiv2Ms(read);
  const perFile = wallMs / trivial / files.length;
  const load = loadavg()
    .map((x) => x.toFixed(1))
    .join(', ');
  console.log(`\n${name}: syncFolderDeep of ${result.value.length} items in ${ms(wallMs)}`);
  console.log(`  machine load average (1, 5, 15 min) after the pass: ${load}`);
  for (const kind of ['listing', 'exif', 'statements'])
    console.log(
      `  ${kind.padEnd(10)} ${String(s[kind][0]).padStart(7)} calls, ${ms(s[kind][1]).padStart(9)} summed call time` +
        (kind === 'exif' ? ` (${s[kind][2]} files)` : ''),
    );
  console.log(
    `  trivial korvo-ipc call: ${(trivial * 1000).toFixed(0)} µs (${(trivialBefore * 1000).toFixed(0)} before, ${(trivialAfter * 1000).toFixed(0)} after)`,
  );
  console.log(
    `  cost: ${perFile.toFixed(2)} trivial round trips per file (goal: at most ${GOAL}) ${perFile <= GOAL ? 'met' : 'NOT met'}`,
  );
  console.log(
    `  peer: find ${ms(peer.findMs)} + sqlite3 shell transaction of ${peer.rows} statements ${ms(peer.sqliteMs)} = ${ms(limitMs)}`,
  );
  console.log(
    `  ratio to the floor (find + transaction): ${verdict(wallMs / limitMs, RATIO_GOAL)}`,
  );
  console.log(
    `  peer: find + exiv2 reading the EXIF of the ${read.length} files the pass reads: ${ms(exifMs)} (${(wallMs / exifMs).toFixed(2)}x)`,
  );
  console.log(
    `  the same statements in the sqlite3 shell with one commit each: ${ms(peer.autocommitMs)} ` +
      `(${(peer.autocommitMs / trivial / files.length).toFixed(2)} trivial round trips per file)`,
  );
}

try {
  if ((await open({ directory: true, recursive: true })) !== root)
    throw new Error('picker did not grant the tree');
  await initDatabase();
  await pass('first pass (fresh library)', [], files);

  // 1% changed: a third rewritten with a new size, a third deleted, a third added.
  const pick = random(11);
  let present = [...files];
  function change(tag) {
    const changed = Math.max(3, Math.round(present.length / 100));
    const third = Math.floor(changed / 3);
    const order = present
      .map((p) => [pick(), p])
      .sort((a, b) => a[0] - b[0])
      .map(([, p]) => p);
    const rewritten = order.slice(0, third);
    for (const path of rewritten) writeFileSync(path, photoBytes(jpegWithExif, pick, 5000));
    const removed = order.slice(third, 2 * third);
    for (const path of removed) unlinkSync(path);
    const addedPaths = [];
    for (const beside of order.slice(2 * third, changed)) {
      const path = beside.replace(/([A-Z]+)_(\d+)\.jpg$/, `${tag}_$2.jpg`);
      writeFileSync(path, photoBytes(jpegWithExif, pick));
      addedPaths.push(path);
    }
    const gone = new Set(removed);
    present = [...present.filter((p) => !gone.has(p)), ...addedPaths];
    console.log(
      `\nchanged: ${rewritten.length} rewritten, ${removed.length} deleted, ${addedPaths.length} added`,
    );
    return { removed, read: [...rewritten, ...addedPaths] };
  }

  const second = change('NEW');
  // The rewritten files get the engine's metadata upsert, not a read; the peer reads them anyway.
  await pass('second pass (1% changed)', second.removed, second.read);

  // The start-up rescan: what changed since a moment after the last pass.
  const stamp = join(tmp, 'stamp');
  writeFileSync(stamp, '');
  const past = new Date(Date.now() - 1000);
  utimesSync(stamp, past, past);
  const third = change('LATE');
  {
    resetStats();
    const log = console.log;
    console.log = () => {};
    const started = performance.now();
    const result = await rescanRoot(root);
    const wallMs = performance.now() - started;
    console.log = log;
    if (!result.ok) throw new Error(`rescan: ${result.error.message}`);
    const found = findMs([root, '-newer', stamp, '-type', 'f', '-name', '*.jpg']);
    const peerMs = found.ms + exiv2Ms(found.lines);
    const s = stats;
    console.log(`\nstart-up rescan (1% changed): ${result.value} change(s) in ${ms(wallMs)}`);
    for (const kind of ['listing', 'exif', 'statements'])
      console.log(
        `  ${kind.padEnd(10)} ${String(s[kind][0]).padStart(7)} calls, ${ms(s[kind][1]).padStart(9)} summed call time` +
          (kind === 'exif' ? ` (${s[kind][2]} files)` : ''),
      );
    console.log(
      `  peer: find -newer ${ms(found.ms)} + exiv2 of the ${found.lines.length} changed files = ${ms(peerMs)}`,
    );
    console.log(`  ratio to the peer: ${verdict(wallMs / peerMs, RATIO_GOAL)}`);
    void third;
  }

  const [{ n }] = await query('SELECT count(*) FROM photos WHERE is_folder = 0', [], ['n']);
  const expected = present.length;
  console.log(
    `\nlibrary: ${n} file rows (expected ${expected}) ${n === expected ? 'ok' : 'MISMATCH'}`,
  );
} finally {
  await ipc.close();
  await vite.close();
  if (!KEEP) rmSync(tmp, { recursive: true, force: true });
  else console.log(`kept ${tmp}`);
}
