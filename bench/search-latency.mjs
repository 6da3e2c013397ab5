#!/usr/bin/env node
// Search latency over a generated library: a filter search, a full-text search and similar-photo
// searches, each built by the front end's search code and run by the real native commands
// (korvo-ipc). Prints the median and worst time of each.
//
//   node bench/search-latency.mjs [--photos 100000] [--runs 20]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc.
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { performance } from 'node:perf_hooks';

const WEB = fileURLToPath(new URL('../web/', import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}

const PHOTOS = option('photos', 100000);
const RUNS = option('runs', 20);
const DIMENSIONS = 768;
const FOLDERS = 100;
const BATCH = 250;
const CLUSTERS = 1000;

const vitePath = createRequire(`${WEB}package.json`).resolve('vite');
const { createServer } = await import(pathToFileURL(vitePath).href);

// The front end's own modules, with its aliases, through Vite's server-side loader (SvelteKit
// takes the working directory as the project root).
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
const { blobParam, float32ToBytes } = await load('/src/lib/bridge/index.ts');
const { initDatabase } = await load('/src/lib/db/migrations.ts');
const { execute, query } = await load('/src/lib/db/client.ts');
const { PHOTO_COLUMNS } = await load('/src/lib/db/photo-columns.ts');
const { parse } = await load('/src/lib/search/parser.ts');
const { buildSearchQuery } = await load('/src/lib/search/query.ts');
const { findSimilar } = await load('/src/lib/search/semantic.ts');
const { ITEMS_MAX } = await load('/src/lib/app/config.ts');

/** A seeded generator, so every run measures the same library. */
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomVector(next, length) {
  const v = new Float32Array(DIMENSIONS);
  let norm = 0;
  for (let i = 0; i < DIMENSIONS; i++) {
    v[i] = next() - 0.5;
    norm += v[i] * v[i];
  }
  norm = Math.sqrt(norm) / length;
  for (let i = 0; i < DIMENSIONS; i++) v[i] /= norm;
  return v;
}

/** Photos come in groups of look-alikes, about 0.15 apart in cosine distance. */
function clusteredVector(next, centres, i) {
  const centre = centres[i % centres.length];
  const noise = randomVector(next, 0.4);
  const v = new Float32Array(DIMENSIONS);
  let norm = 0;
  for (let d = 0; d < DIMENSIONS; d++) {
    v[d] = centre[d] + noise[d];
    norm += v[d] * v[d];
  }
  norm = Math.sqrt(norm);
  for (let d = 0; d < DIMENSIONS; d++) v[d] /= norm;
  return v;
}

const ipc = await startKorvoIpc();
try {
  await initDatabase();
  const started = performance.now();

  // Photos, folders and tags in SQL; the vectors from here, a batch per statement.
  await execute(
    'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ' +
      'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height, ' +
      'taken_at, camera, latitude, longitude, created_at, updated_at) ' +
      "SELECT '/lib/f' || (i % ?) || '/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 0, '/lib/f' || (i % ?), " +
      "'image/jpeg', 1000000 + i, CASE i % 3 WHEN 0 THEN 3000 ELSE 4000 END, 3000, " +
      "printf('%04d-%02d-%02dT12:00:00', 2000 + i % 25, 1 + i % 12, 1 + i % 28), " +
      "CASE i % 4 WHEN 0 THEN 'Canon EOS R5' WHEN 1 THEN 'Nikon Z6' WHEN 2 THEN 'Apple iPhone 15' END, " +
      'CASE WHEN i % 5 = 0 THEN 48.0 + (i % 1000) / 1000.0 END, CASE WHEN i % 5 = 0 THEN 2.0 + (i % 997) / 1000.0 END, ' +
      "'now', 'now' FROM n",
    [PHOTOS, FOLDERS, FOLDERS],
  );
  await execute(
    'WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) ' +
      'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
      "SELECT '/lib/f' || i, 'f' || i, 1, '/lib', 'now', 'now' FROM n",
    [FOLDERS],
  );
  const words = [
    'sunset',
    'beach',
    'mountain',
    'dog',
    'cat',
    'city',
    'forest',
    'snow',
    'food',
    'car',
  ];
  const tagCase = (k) =>
    `CASE (p.rowid / ${k}) % ${words.length} ${words.map((w, i) => `WHEN ${i} THEN '${w}'`).join(' ')} END`;
  const next = random(42);
  const centres = Array.from({ length: CLUSTERS }, () => randomVector(next, 1));
  const photoRows = await query(
    'SELECT rowid FROM photos WHERE is_folder = 0 ORDER BY rowid',
    [],
    ['rowid'],
  );
  for (let i = 0; i < photoRows.length; i += BATCH) {
    const batch = photoRows.slice(i, i + BATCH);
    const params = [];
    for (const { rowid } of batch)
      params.push(rowid, blobParam(float32ToBytes(clusteredVector(next, centres, rowid))));
    await execute(
      `INSERT INTO photo_embeddings (rowid, embedding) VALUES ${batch.map(() => '(?, vec_f32(?))').join(', ')}`,
      params,
    );
  }
  // The analysis keeps each vector in photos_ai too; copied in one pass over the vector table.
  await execute(
    'INSERT INTO photos_ai (path, embedding, processed_at, tags) ' +
      `SELECT p.path, e.embedding, 'now', json_array(${tagCase(1)}, ${tagCase(7)}) ` +
      'FROM photo_embeddings e CROSS JOIN photos p ON p.rowid = e.rowid',
  );
  const [{ path: sourcePath }] = await query(
    'SELECT path FROM photos WHERE rowid = ?',
    [photoRows[0].rowid],
    ['path'],
  );
  console.log(
    `library: ${PHOTOS} photos in ${FOLDERS} folders, ${DIMENSIONS}-value vectors, ` +
      `generated in ${((performance.now() - started) / 1000).toFixed(1)} s`,
  );

  async function filterSearch(text) {
    const parsed = parse(text);
    if (!parsed.ok) throw new Error(parsed.error.message);
    const { sql, params } = buildSearchQuery(parsed.value, ITEMS_MAX + 1);
    return query(sql, params, PHOTO_COLUMNS);
  }

  async function measure(label, run) {
    const times = [];
    let count = 0;
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      count = (await run()).length;
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const worst = times[times.length - 1];
    console.log(
      `${label.padEnd(48)} median ${median.toFixed(1).padStart(8)} ms   worst ${worst.toFixed(1).padStart(8)} ms   ${count} items`,
    );
  }

  await measure('filter: camera:canon orientation:landscape', () =>
    filterSearch('camera:canon orientation:landscape'),
  );
  await measure('filter: date:2010..2015 has:location', () =>
    filterSearch('date:2010..2015 has:location'),
  );
  await measure('full text: sunset', () => filterSearch('sunset'));
  await measure('full text: tag:mountain -tag:dog', () => filterSearch('tag:mountain -tag:dog'));
  await measure('similar: whole library', () => findSimilar(sourcePath));
  await measure(`similar: one folder (${PHOTOS / FOLDERS} photos)`, () =>
    findSimilar(sourcePath, { scope: '/lib/f1' }),
  );
  await measure(`similar: whole library as scope (${PHOTOS} photos)`, () =>
    findSimilar(sourcePath, { scope: '/lib' }),
  );
} finally {
  await ipc.close();
  await vite.close();
}
