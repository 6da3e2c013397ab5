#!/usr/bin/env node
// A burst of creates in a watched root, applied to the library two ways: classified and applied
// through `syncChanges` as each event's changes arrive, and through the file-watcher task's
// queue (the task body drained once a poll, as the task manager runs it). Beside them, in the
// same run: `syncChanges` applying the same number of adds from a ready list. Printed for each
// way: the changes lost and the time from the last create until the library equals the disk.
// Goals: nothing lost, within 3x of the ready list.
//
//   node bench/watch.mjs [--files 10000] [--per-folder 500] [--keep]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc.
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = fileURLToPath(new URL('../web/', import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}

const FILES = option('files', 10000);
const PER_FOLDER = option('per-folder', 500);
const KEEP = process.argv.includes('--keep');
const POLL_MS = 1000; // the file-watcher task's poll interval
const GOAL_RATIO = 3;
// The library must have caught up with the disk by then, or the rest counts as lost.
const GIVE_UP_MS = 120_000;

const vitePath = createRequire(`${WEB}package.json`).resolve('vite');
const { createServer } = await import(pathToFileURL(vitePath).href);
process.chdir(WEB);
const vite = await createServer({
  root: WEB,
  configFile: `${WEB}vite.config.ts`,
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false, watch: null },
  appType: 'custom',
});
const load = (path) => vite.ssrLoadModule(path);

const { startKorvoIpc } = await load('/src/lib/bridge/testing.ts');
const { initDatabase } = await load('/src/lib/db/migrations.ts');
const { execute, queryOne } = await load('/src/lib/db/client.ts');
const { open } = await load('/src/lib/platform/dialog.ts');
const { startWatching } = await load('/src/lib/fs/watcher.ts');
const { scanDirectory } = await load('/src/lib/fs/scanner.ts');
const { itemFromEntry, syncChanges } = await load('/src/lib/sync/engine.ts');
const { FileWatcher } = await load('/src/lib/tasks/FileWatcher.ts');
const { jpegWithExif } = await load('/src/lib/sync/exif-fixture.ts');

const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'korvo-watch-bench-')));
const top = join(tmp, 'Photos');
mkdirSync(top);
const answers = join(tmp, 'answers.json');
writeFileSync(answers, JSON.stringify([top]));
const ipc = await startKorvoIpc({ env: { KORVO_DIALOG_ANSWERS: answers } });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ms = (x) => `${x.toFixed(0)} ms`;
const photo = (i) =>
  jpegWithExif({
    make: 'Canon',
    model: 'Canon EOS R5',
    dateTimeOriginal: `2023:06:${String(1 + (i % 28)).padStart(2, '0')} 12:00:00`,
    width: 4000,
    height: 3000,
    padding: 200 + (i % 500),
  });

/** A root with empty album folders, already known to the library. */
async function makeRoot(name) {
  const root = join(top, name);
  const albums = [];
  for (let a = 0; a * PER_FOLDER < FILES; a++) {
    const album = join(root, `album-${a}`);
    mkdirSync(album, { recursive: true });
    albums.push(album);
  }
  const t = new Date().toISOString();
  for (const album of albums)
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
        'VALUES (?, ?, 1, ?, ?, ?)',
      [album, album.slice(album.lastIndexOf('/') + 1), root, t, t],
    );
  return { root, albums };
}

/** Writes the files as fast as the disk takes them; answers the time of the last create. */
function burst(albums) {
  for (let i = 0; i < FILES; i++)
    writeFileSync(join(albums[Math.floor(i / PER_FOLDER)], `IMG_${i}.jpg`), photo(i));
  return performance.now();
}

async function fileRows(root) {
  const row = await queryOne(
    'SELECT count(*) FROM photos WHERE is_folder = 0 AND path >= ? AND path < ?',
    [`${root}/`, `${root}0`],
    ['n'],
  );
  return row.n;
}

/** Waits until the library holds every file (or it stops moving); answers the time and count. */
async function caughtUp(root, lastCreate) {
  let rows = 0;
  let moved = performance.now();
  while (rows < FILES && performance.now() - moved < GIVE_UP_MS) {
    await sleep(20);
    const now = await fileRows(root);
    if (now !== rows) moved = performance.now();
    rows = now;
  }
  return { ms: performance.now() - lastCreate, lost: FILES - rows };
}

function report(name, { ms: took, lost }, peerMs) {
  const ratio = took / peerMs;
  console.log(`\n${name}`);
  console.log(`  changes lost: ${lost} (goal: 0) ${lost === 0 ? 'met' : 'NOT met'}`);
  console.log(
    `  last create until the library equals the disk: ${ms(took)}, ` +
      `${ratio.toFixed(2)}x the ready list (goal: at most ${GOAL_RATIO}x) ${ratio <= GOAL_RATIO ? 'met' : 'NOT met'}`,
  );
}

/** The classification's changes applied as they arrive. */
async function direct() {
  const { root, albums } = await makeRoot('direct');
  const pending = new Set();
  const stop = await startWatching(root, (_, changes) => {
    const applying = syncChanges(changes).finally(() => pending.delete(applying));
    pending.add(applying);
  });
  const lastCreate = burst(albums);
  const result = await caughtUp(root, lastCreate);
  await stop();
  await Promise.all(pending);
  return result;
}

/** The file-watcher task: its watchers fill the queue, its body drains it once a poll. */
async function throughTask() {
  const { root, albums } = await makeRoot('task');
  await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
    root,
    'task',
    new Date().toISOString(),
  ]);
  const watcher = new FileWatcher();
  const controller = new AbortController();
  const body = watcher.createTaskFn()(undefined, controller.signal);
  let processed = 0;
  let idle = 0;
  // The task manager's protocol, as far as this task uses it: nothing is an idle wait for the
  // poll interval, an object is progress.
  const running = (async () => {
    for (;;) {
      const step = await body.next();
      if (step.done || controller.signal.aborted) return;
      if (step.value === undefined) {
        idle++;
        await sleep(POLL_MS);
      } else if (typeof step.value === 'object' && step.value) {
        processed = step.value.processed ?? processed;
      }
    }
  })();
  while (idle === 0) await sleep(10); // watching and rescanned
  const lastCreate = burst(albums);
  const result = await caughtUp(root, lastCreate);
  controller.abort();
  await body.return();
  await running;
  return { ...result, processed };
}

/** The same adds from a ready list: the listing's items, applied in one call. */
async function readyList() {
  const { root, albums } = await makeRoot('ready');
  burst(albums);
  const changes = [];
  for (const album of albums)
    for (const entry of await scanDirectory(album))
      changes.push({ type: 'add', item: itemFromEntry(entry, album) });
  const started = performance.now();
  const result = await syncChanges(changes);
  const took = performance.now() - started;
  if (!result.ok) throw new Error(result.error.message);
  return { ms: took, rows: await fileRows(root) };
}

const log = console.log;
const quiet = () => {
  console.log = () => {};
};
const loud = () => {
  console.log = log;
};
try {
  if ((await open({ directory: true, recursive: true })) !== top)
    throw new Error('the picker did not grant the folder');
  await initDatabase();
  console.log(`burst: ${FILES} JPEGs with EXIF created in folders of ${PER_FOLDER}`);

  quiet();
  const peer = await readyList();
  const viaClassification = await direct();
  const viaTask = await throughTask();
  loud();

  console.log(
    `\npeer: syncChanges of ${FILES} adds from a ready list: ${ms(peer.ms)} (${peer.rows} rows)`,
  );
  report('classified and applied through syncChanges as events arrive', viaClassification, peer.ms);
  report(
    `through the file-watcher task's queue (drained every ${POLL_MS} ms; progress ${viaTask.processed})`,
    viaTask,
    peer.ms,
  );
} finally {
  loud();
  await ipc.close();
  await vite.close();
  if (!KEEP) rmSync(tmp, { recursive: true, force: true });
  else console.log(`kept ${tmp}`);
}
