#!/usr/bin/env node
// The watcher and the start-up rescan, three parts, each printed with the load averages:
//
// latency: single photos written one by one into a watched root, at random gaps; the time from
// the write until "fs://change" names the file reaches the front end, median and p95. Beside it,
// in the same run: Node's own inotify watch of the same folder (no debounce), the floor under
// the 500 ms debounce. Goal: p95 at most 750 ms.
//
// burst: a burst of creates in a watched root, applied to the library two ways: classified and
// applied through `syncChanges` as each event's changes arrive, and through the file-watcher
// task's queue (the task body drained once a poll, as the task manager runs it). Beside them, in
// the same run: `syncChanges` applying the same number of adds from a ready list. Printed for
// each way: the changes lost and the time from the last create until the library equals the
// disk. Goals: nothing lost, within 3x of the ready list.
//
// rescan: `rescanRoot` of the folder sync benchmark's tree (bench/photo-tree.mjs), unchanged
// since a first `syncFolderDeep` filled the library, beside `find` listing it (path, type, size,
// time) and a second `syncFolderDeep` of the same unchanged tree. Goal: no slower than that pass.
//
//   node bench/watch.mjs [--only latency,burst,rescan] [--samples 200] [--files 10000]
//                        [--per-folder 500] [--tree-files 100000] [--tree-per-folder 100] [--keep]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, watch, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { makePhotoTree, TREE } from './photo-tree.mjs';
import { frontEnd, option } from './front-end.mjs';

const FILES = option('files', 10000);
const PER_FOLDER = option('per-folder', 500);
const SAMPLES = option('samples', 200);
const TREE_FILES = option('tree-files', TREE.files);
const TREE_PER_FOLDER = option('tree-per-folder', TREE.perFolder);
const KEEP = process.argv.includes('--keep');
const onlyAt = process.argv.indexOf('--only');
const PARTS = new Set(
  onlyAt > 0 ? process.argv[onlyAt + 1].split(',') : ['latency', 'burst', 'rescan'],
);
const LATENCY_GOAL_MS = 750;
// Gaps between the single writes: longer than nothing, shorter than the debounce, uneven so the
// writes fall anywhere in the watcher's 125 ms check.
const GAP_MS = [40, 260];
const POLL_MS = 1000; // the file-watcher task's poll interval
const GOAL_RATIO = 3;
// The library must have caught up with the disk by then, or the rest counts as lost.
const GIVE_UP_MS = 120_000;

const vite = await frontEnd();
const load = vite.load;

const { startKorvoIpc } = await load('/src/lib/bridge/testing.ts');
const { initDatabase } = await load('/src/lib/db/migrations.ts');
const { execute, queryOne } = await load('/src/lib/db/client.ts');
const { open } = await load('/src/lib/platform/dialog.ts');
const { fsWatchStart, fsWatchStop, onFsChange } = await load('/src/lib/bridge/index.ts');
const { startWatching } = await load('/src/lib/fs/watcher.ts');
const { scanDirectory } = await load('/src/lib/fs/scanner.ts');
const { itemFromEntry, syncChanges, syncFolderDeep } = await load('/src/lib/sync/engine.ts');
const { rescanRoot } = await load('/src/lib/sync/rescan.ts');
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

// ---- Latency ------------------------------------------------------------------------------

const percentile = (sorted, p) =>
  sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

function summary(name, samples, goal) {
  const sorted = [...samples].sort((a, b) => a - b);
  const p95 = percentile(sorted, 95);
  const verdict =
    goal === undefined ? '' : ` (goal: p95 at most ${goal} ms) ${p95 <= goal ? 'met' : 'NOT met'}`;
  console.log(
    `  ${name}: median ${ms(percentile(sorted, 50))}, p95 ${ms(p95)}, ` +
      `fastest ${ms(sorted[0])}, slowest ${ms(sorted[sorted.length - 1])}${verdict}`,
  );
}

/** Times from each write until its first "fs://change", and until Node's own watch saw it. */
async function latency() {
  const root = join(top, 'latency');
  mkdirSync(root);
  const written = new Map();
  const changed = new Map();
  const raw = new Map();
  const unlisten = await onFsChange((event) => {
    const at = performance.now();
    if (event.watcherId !== root) return;
    for (const path of event.paths) if (!changed.has(path)) changed.set(path, at);
  });
  await fsWatchStart(root, [root]);
  const peer = watch(root, (_, name) => {
    const at = performance.now();
    const path = name && join(root, name);
    if (path && !raw.has(path)) raw.set(path, at);
  });
  const gap = unevenGaps();
  try {
    for (let i = 0; i < SAMPLES; i++) {
      const path = join(root, `IMG_${i}.jpg`);
      written.set(path, performance.now());
      writeFileSync(path, photo(i));
      await sleep(GAP_MS[0] + gap() * (GAP_MS[1] - GAP_MS[0]));
    }
    const deadline = performance.now() + 10_000;
    while (changed.size < SAMPLES && performance.now() < deadline) await sleep(20);
  } finally {
    peer.close();
    unlisten();
    await fsWatchStop(root);
  }
  const since = (seen) =>
    [...written].flatMap(([path, at]) => (seen.has(path) ? [seen.get(path) - at] : []));
  return { change: since(changed), raw: since(raw) };
}

/** Uneven but repeatable gaps. */
function unevenGaps() {
  let state = 12345;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 4294967296;
  };
}

// ---- Rescan of the folder sync benchmark's tree -----------------------------------------------

function timed(fn) {
  const started = performance.now();
  const value = fn();
  return value instanceof Promise
    ? value.then((v) => ({ value: v, ms: performance.now() - started }))
    : { value, ms: performance.now() - started };
}

function find(root) {
  const listing = execFileSync('find', [root, '-mindepth', '1', '-printf', '%p\t%y\t%s\t%T@\n'], {
    encoding: 'utf8',
    maxBuffer: 1 << 30,
  });
  return listing.split('\n').length - 1;
}

async function rescanPart() {
  const root = join(top, 'tree');
  const tree = makePhotoTree(jpegWithExif, root, { files: TREE_FILES, perFolder: TREE_PER_FOLDER });
  log(
    `\nrescan: tree of ${tree.files.length} JPEGs in ${tree.folders} folders, made in ${ms(tree.ms)}; ` +
      `load ${load3()}`,
  );
  const first = await timed(() => syncFolderDeep(root));
  if (!first.value.ok) throw new Error(first.value.error.message);
  log(
    `  library filled by a first syncFolderDeep: ${first.value.value.length} items in ${ms(first.ms)}`,
  );

  // Each measured twice, interleaved, so neither has the warmer cache or the quieter minute.
  const runs = { find: [], rescan: [], pass: [] };
  for (let round = 0; round < 2; round++) {
    const listed = timed(() => find(root));
    runs.find.push(listed.ms);
    const rescan = await timed(() => rescanRoot(root));
    if (!rescan.value.ok) throw new Error(rescan.value.error.message);
    if (rescan.value.value !== 0) throw new Error(`rescan found ${rescan.value.value} changes`);
    runs.rescan.push(rescan.ms);
    const pass = await timed(() => syncFolderDeep(root));
    if (!pass.value.ok) throw new Error(pass.value.error.message);
    runs.pass.push(pass.ms);
    log(
      `  round ${round + 1}: find ${ms(listed.ms)} (${listed.value} entries); rescanRoot ${ms(rescan.ms)} ` +
        `(0 changes); second syncFolderDeep ${ms(pass.ms)} (${pass.value.value.length} items); load ${load3()}`,
    );
  }
  const best = (xs) => Math.min(...xs);
  const ratio = best(runs.rescan) / best(runs.pass);
  log(
    `  best of two: rescanRoot ${ms(best(runs.rescan))}, ${ratio.toFixed(2)}x the second pass ` +
      `${ms(best(runs.pass))} (goal: at most 1x) ${ratio <= 1 ? 'met' : 'NOT met'}; ` +
      `find ${ms(best(runs.find))} (rescanRoot ${(best(runs.rescan) / best(runs.find)).toFixed(0)}x)`,
  );
}

const load3 = () =>
  loadavg()
    .map((x) => x.toFixed(2))
    .join(' ');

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
  console.log(`load averages at the start: ${load3()} (1, 5, 15 min; 8 cores)`);

  if (PARTS.has('latency')) {
    const { change, raw } = await latency();
    console.log(
      `\nlatency: ${SAMPLES} single JPEGs written ${GAP_MS[0]}-${GAP_MS[1]} ms apart; load ${load3()}`,
    );
    console.log(`  events: ${change.length} of ${SAMPLES} files named by fs://change`);
    summary('write to fs://change', change, LATENCY_GOAL_MS);
    summary("peer: write to Node's inotify watch (no debounce)", raw);
  }

  if (PARTS.has('burst')) {
    quiet();
    const peer = await readyList();
    const viaClassification = await direct();
    const viaTask = await throughTask();
    loud();

    console.log(
      `\nburst: ${FILES} JPEGs with EXIF created in folders of ${PER_FOLDER}; load ${load3()}`,
    );
    console.log(
      `  peer: syncChanges of ${FILES} adds from a ready list: ${ms(peer.ms)} (${peer.rows} rows)`,
    );
    report(
      'classified and applied through syncChanges as events arrive',
      viaClassification,
      peer.ms,
    );
    report(
      `through the file-watcher task's queue (drained every ${POLL_MS} ms; progress ${viaTask.processed})`,
      viaTask,
      peer.ms,
    );
  }

  if (PARTS.has('rescan')) {
    quiet();
    await rescanPart();
  }
} finally {
  loud();
  await ipc.close();
  await vite.close();
  if (!KEEP) rmSync(tmp, { recursive: true, force: true });
  else console.log(`kept ${tmp}`);
}
