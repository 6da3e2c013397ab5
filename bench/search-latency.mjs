#!/usr/bin/env node
// Search latency over a generated library: filter searches, full-text searches and similar-photo
// searches, each built by the front end's search code and run by the real native commands
// (korvo-ipc), interleaved run by run with their limits measured in the same run:
// - the same SQL with the same parameters in the sqlite3 program (rows written to /dev/null;
//   its own statement timer, read to the microsecond through bench/peer-clock.c, as its own
//   clock has whole milliseconds), with the same memory-map setting as the library connection;
// - for the k-nearest statement, the sqlite3 program with the official prebuilt sqlite-vec and
//   with our build of it as a loadable library, and numpy's brute force over the same vectors,
//   in one thread and in as many threads as the machine has; the ratio's base is the better of
//   the two at each percentile (one thread wins on a small library, where the threads' start
//   costs more than the pass over the vectors).
// Each of our calls starts after an untimed collection of this process's heap, sweeping
// included, as the sqlite3 program starts each statement with no garbage of the other programs'
// runs, and no sooner than numpy's threads have gone idle.
// Prints p50 and p95 of each, the ratio to its limit, the peers' versions and the load average,
// and checks that our vector search answers the prebuilt library's and numpy's neighbours.
//
//   node bench/search-latency.mjs [--photos 100000] [--runs 101]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc; numpy comes from deps/venv.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createInterface } from "node:readline";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
// A seeded generator, so every run measures the same library.
import { random } from "./photo-tree.mjs";
import { frontEnd, option } from "./front-end.mjs";

const TOP = fileURLToPath(new URL("../", import.meta.url));
const BUILD = process.env.KORVO_IPC
  ? process.env.KORVO_IPC.replace(/\/[^/]*$/, "")
  : `${TOP}native/build`;
const VEC_PREBUILT = `${TOP}deps/sqlite-vec/vec0.so`;
const VEC_OURS = `${BUILD}/lib/vec0-korvo.so`;
const PYTHON = `${TOP}deps/venv/bin/python`;
// The library connection's own setting (native/src/db/db.cpp).
const MMAP_SIZE = 2147418112;

const PHOTOS = option("photos", 100000);
// A p95 of 21 runs is their second slowest, mostly the host's noise; of 101, the sixth.
const RUNS = option("runs", 101);
const DIMENSIONS = 768;
// numpy's many-thread run: every core.
const ALL_THREADS = availableParallelism();
// How long numpy's idle BLAS threads take to stop spinning (measured: between 150 and 400 ms).
const SETTLE_MS = 400;
const FOLDERS = 100;
const BATCH = 250;
const CLUSTERS = 1000;

// A full collection before each timed call of ours, outside its time: the call then pays for
// its own garbage only, not for what this process made measuring the peers. Its sweeping is
// done before it returns: swept concurrently, it went on into the call that followed, which
// then took 0.5 to 1.5 ms longer than the same call a few milliseconds later.
setFlagsFromString("--expose-gc");
setFlagsFromString("--no-concurrent-sweeping");
const collect = runInNewContext("gc");

const vite = await frontEnd();
const load = vite.load;

const { startKorvoIpc } = await load("/src/lib/bridge/testing.ts");
const { blobParam, float32ToBytes } = await load("/src/lib/bridge/index.ts");
const { initDatabase } = await load("/src/lib/db/migrations.ts");
const { execute, query } = await load("/src/lib/db/client.ts");
const { PHOTO_COLUMNS } = await load("/src/lib/db/photo-columns.ts");
const { parse } = await load("/src/lib/search/parser.ts");
const { buildSearchQuery } = await load("/src/lib/search/query.ts");
const { findSimilar } = await load("/src/lib/search/semantic.ts");
const { ITEMS_MAX, FIND_SIMILAR_K } = await load("/src/lib/app/config.ts");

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

/** p50 and p95 of a list of milliseconds. */
function percentiles(times) {
  const t = [...times].sort((a, b) => a - b);
  const at = (q) => t[Math.min(t.length - 1, Math.ceil(q * t.length) - 1)];
  return { p50: at(0.5), p95: at(0.95) };
}

/** A SQL literal of one parameter, as the sqlite3 program's `.parameter set` takes it. */
function literal(value) {
  if (value === null) return "NULL";
  if (typeof value === "number") return String(value);
  if (typeof value === "boolean") return value ? "1" : "0";
  if (typeof value === "object" && "__hex" in value) return `X'${value.__hex}'`;
  return `'${String(value).replaceAll("'", "''")}'`;
}

/** "?" placeholders outside quotes numbered ?1, ?2, ... so the sqlite3 program can bind them. */
function numbered(sql) {
  let out = "";
  let quote = null;
  let n = 0;
  for (const ch of sql) {
    if (quote) {
      if (ch === quote) quote = null;
    } else if (ch === "'" || ch === '"') quote = ch;
    else if (ch === "?") {
      out += `?${++n}`;
      continue;
    }
    out += ch;
  }
  return out;
}

/**
 * The clock extension for the sqlite3 program, built into a fresh folder. The program's timer
 * counts whole milliseconds, which at a listing's 4 to 8 ms moves its percentiles by a tenth or
 * more; with it, the same timer counts microseconds. Nothing else of the program's run changes.
 */
function buildPeerClock() {
  const dir = mkdtempSync(`${tmpdir()}/korvo-peer-clock-`);
  const lib = `${dir}/peer-clock.so`;
  const r = spawnSync(
    "cc",
    ["-O2", "-shared", "-fPIC", "-o", lib, `${TOP}bench/peer-clock.c`],
    {
      encoding: "utf8",
    },
  );
  if (r.status !== 0)
    throw new Error(
      `building bench/peer-clock.c failed: ${r.stderr || r.error}`,
    );
  return { lib, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
const peerClock = buildPeerClock();

/**
 * One sqlite3 program on the library file, timing each statement with its own timer on the
 * fine clock.
 */
function sqliteCli(dbPath, extension) {
  // Line-buffered, so each timer line arrives when the statement ends.
  const child = spawn("stdbuf", ["-oL", "sqlite3", "-batch", dbPath], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  const lines = createInterface({ input: child.stdout });
  let waiting = null;
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  lines.on("line", (line) => {
    const m = /^Run Time: real ([0-9.]+)/.exec(line);
    if (m && waiting) {
      const w = waiting;
      waiting = null;
      if (errors) w.reject(new Error(`sqlite3: ${errors.trim()}`));
      // Seconds on the fine clock are milliseconds.
      else w.resolve(Number(m[1]));
    }
  });
  const setup = [
    // Before the timer is first read: the timer takes the clock it finds then.
    `.load ${peerClock.lib} sqlite3_peerclock_init`,
    extension ? `.load ${extension} sqlite3_vec_init` : "",
    `PRAGMA mmap_size=${MMAP_SIZE};`,
    ".mode list",
    ".output /dev/null",
    ".timer on",
  ];
  child.stdin.write(setup.filter(Boolean).join("\n") + "\n");
  return {
    /** Milliseconds of one statement with its parameters, by the program's own timer. */
    run(sql, params) {
      return new Promise((resolve, reject) => {
        waiting = { resolve, reject };
        const binds = params.map(
          (v, i) => `.parameter set ?${i + 1} ${literal(v)}`,
        );
        child.stdin.write(
          [".parameter clear", ...binds, `${numbered(sql)};`].join("\n") + "\n",
        );
      });
    },
    /** The rows of a statement as text lines. */
    rows(sql) {
      const r = spawnSync(
        "sqlite3",
        [
          "-batch",
          dbPath,
          ...(extension ? [`.load ${extension} sqlite3_vec_init`] : []),
          sql,
        ],
        { encoding: "utf8", maxBuffer: 1 << 28 },
      );
      if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
      return r.stdout.trim().split("\n");
    },
    close() {
      child.stdin.end();
    },
  };
}

/** numpy's brute-force cosine top-k over the vectors stored in photos_ai. */
const NUMPY_SCRIPT = `
import os, sys, sqlite3, time
import numpy as np
con = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
rows = con.execute('SELECT p.rowid, a.embedding FROM photos_ai a JOIN photos p ON p.path = a.path ORDER BY p.rowid').fetchall()
ids = np.array([r[0] for r in rows])
V = np.frombuffer(b''.join(r[1] for r in rows), dtype=np.float32).reshape(len(rows), -1).copy()
norms = np.linalg.norm(V, axis=1)
print('ready', np.__version__, flush=True)
for line in sys.stdin:
    rowid, k = map(int, line.split())
    q = V[np.searchsorted(ids, rowid)]
    t = time.perf_counter()
    d = 1 - (V @ q) / (norms * np.linalg.norm(q))
    top = np.argpartition(d, k)[:k]
    top = top[np.argsort(d[top], kind='stable')]
    ms = (time.perf_counter() - t) * 1000
    print(ms, ' '.join(str(i) for i in ids[top]), flush=True)
`;

function numpySession(dbPath, threads) {
  const n = String(threads);
  const child = spawn(PYTHON, ["-c", NUMPY_SCRIPT, dbPath], {
    stdio: ["pipe", "pipe", "inherit"],
    env: {
      ...process.env,
      OPENBLAS_NUM_THREADS: n,
      OMP_NUM_THREADS: n,
      MKL_NUM_THREADS: n,
    },
  });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  lines.on("line", (line) => queue.shift()?.(line));
  const next = () => new Promise((resolve) => queue.push(resolve));
  return {
    ready: next().then((line) => line.split(" ")[1]),
    async run(rowid, k) {
      const p = next();
      child.stdin.write(`${rowid} ${k}\n`);
      const [ms, ...ids] = (await p).split(" ");
      return { ms: Number(ms), ids: ids.map(Number) };
    },
    close() {
      child.stdin.end();
    },
  };
}

function version(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim().split("\n")[0] : "not available";
}

const ipc = await startKorvoIpc();
try {
  await initDatabase();
  const started = performance.now();

  // Photos, folders and tags in SQL; the vectors from here, a batch per statement.
  await execute(
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
      "INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height, " +
      "taken_at, camera, latitude, longitude, created_at, updated_at) " +
      "SELECT '/lib/f' || (i % ?) || '/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 0, '/lib/f' || (i % ?), " +
      "'image/jpeg', 1000000 + i, CASE i % 3 WHEN 0 THEN 3000 ELSE 4000 END, 3000, " +
      "printf('%04d-%02d-%02dT12:00:00', 2000 + i % 25, 1 + i % 12, 1 + i % 28), " +
      "CASE i % 4 WHEN 0 THEN 'Canon EOS R5' WHEN 1 THEN 'Nikon Z6' WHEN 2 THEN 'Apple iPhone 15' END, " +
      "CASE WHEN i % 5 = 0 THEN 48.0 + (i % 1000) / 1000.0 END, CASE WHEN i % 5 = 0 THEN 2.0 + (i % 997) / 1000.0 END, " +
      "'now', 'now' FROM n",
    [PHOTOS, FOLDERS, FOLDERS],
  );
  await execute(
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) " +
      "INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) " +
      "SELECT '/lib/f' || i, 'f' || i, 1, '/lib', 'now', 'now' FROM n",
    [FOLDERS],
  );
  const words = [
    "sunset",
    "beach",
    "mountain",
    "dog",
    "cat",
    "city",
    "forest",
    "snow",
    "food",
    "car",
  ];
  const tagCase = (k) =>
    `CASE (p.rowid / ${k}) % ${words.length} ${words.map((w, i) => `WHEN ${i} THEN '${w}'`).join(" ")} END`;
  const next = random(42);
  const centres = Array.from({ length: CLUSTERS }, () => randomVector(next, 1));
  const photoRows = await query(
    "SELECT rowid FROM photos WHERE is_folder = 0 ORDER BY rowid",
    [],
    ["rowid"],
  );
  for (let i = 0; i < photoRows.length; i += BATCH) {
    const batch = photoRows.slice(i, i + BATCH);
    const params = [];
    for (const { rowid } of batch)
      params.push(
        rowid,
        blobParam(float32ToBytes(clusteredVector(next, centres, rowid))),
      );
    await execute(
      `INSERT INTO photo_embeddings (rowid, embedding) VALUES ${batch.map(() => "(?, vec_f32(?))").join(", ")}`,
      params,
    );
  }
  // The analysis keeps each vector in photos_ai too; copied in one pass over the vector table.
  await execute(
    "INSERT INTO photos_ai (path, embedding, processed_at, tags) " +
      `SELECT p.path, e.embedding, 'now', json_array(${tagCase(1)}, ${tagCase(7)}) ` +
      "FROM photo_embeddings e CROSS JOIN photos p ON p.rowid = e.rowid",
  );
  const [{ path: sourcePath }] = await query(
    "SELECT path FROM photos WHERE rowid = ?",
    [photoRows[0].rowid],
    ["path"],
  );
  console.log(
    `library: ${PHOTOS} photos in ${FOLDERS} folders, ${DIMENSIONS}-value vectors, ` +
      `generated in ${((performance.now() - started) / 1000).toFixed(1)} s`,
  );

  const dbPath = `${ipc.dataDir}/korvo.db`;
  // Everything in the main file, so the other programs read what korvo-ipc reads.
  await query(
    "PRAGMA wal_checkpoint(TRUNCATE)",
    [],
    ["busy", "log", "checkpointed"],
  );
  const cli = sqliteCli(dbPath, VEC_PREBUILT);
  const cliOurs = sqliteCli(dbPath, VEC_OURS);
  const numpy = numpySession(dbPath, 1);
  const numpyThreads = numpySession(dbPath, ALL_THREADS);
  const numpyVersion = await numpy.ready;
  await numpyThreads.ready;
  console.log(
    `peers: ${version("sqlite3", ["--version"]).split(" ").slice(0, 1)} (sqlite3 program, its timer to the microsecond), ` +
      `sqlite-vec v0.1.6 prebuilt and our build, numpy ${numpyVersion} (1 and ${ALL_THREADS} threads)`,
  );
  console.log(
    `load average before: ${loadavg()
      .map((l) => l.toFixed(2))
      .join(" ")}`,
  );

  function filterSql(text) {
    const parsed = parse(text);
    if (!parsed.ok) throw new Error(parsed.error.message);
    return buildSearchQuery(parsed.value, ITEMS_MAX + 1);
  }

  const fmt = (n) => n.toFixed(1).padStart(7);
  function line(label, times, extra = "") {
    const { p50, p95 } = percentiles(times);
    console.log(
      `  ${label.padEnd(44)} p50 ${fmt(p50)} ms  p95 ${fmt(p95)} ms${extra}`,
    );
    return { p50, p95 };
  }
  const ratio = (a, b) =>
    `   ${(a.p50 / b.p50).toFixed(2)}x / ${(a.p95 / b.p95).toFixed(2)}x`;

  // Filter and full-text searches: the front end's whole call beside its SQL in sqlite3.
  const filters = [
    "camera:canon orientation:landscape",
    "date:2010..2015 has:location",
    "sunset",
    "tag:mountain -tag:dog",
    // The same with orderings asked for, ahead of the fixed order.
    "camera:canon orientation:landscape sort:date:desc",
    "sunset sort:size:desc sort:name:asc",
  ];
  console.log(
    `filter and full-text searches (${RUNS} interleaved runs; ratio p50 / p95):`,
  );
  for (const text of filters) {
    const { sql, params } = filterSql(text);
    const ours = [];
    const peer = [];
    let count = 0;
    for (let i = 0; i < RUNS; i++) {
      collect();
      const t0 = performance.now();
      count = (await query(sql, params, PHOTO_COLUMNS)).length;
      ours.push(performance.now() - t0);
      peer.push(await cli.run(sql, params));
    }
    console.log(`${text} (${count} items)`);
    const a = line("korvo-ipc (IPC, JSON and row mapping)", ours);
    const b = line("its SQL in the sqlite3 program", peer);
    console.log(`  ${"ratio to the sqlite3 program".padEnd(44)}${ratio(a, b)}`);
    const met = a.p50 <= 1.3 * b.p50 && a.p95 <= 1.3 * b.p95;
    console.log(
      `  goal: p50 and p95 at most 1.3x the program's: ${met ? "met" : "missed"}`,
    );
  }

  // Similar search over the whole library: the front end's call, its k-nearest statement in
  // sqlite3 with either build of sqlite-vec, and numpy.
  const [{ rowid: sourceRowid }] = await query(
    "SELECT rowid FROM photos WHERE path = ?",
    [sourcePath],
    ["rowid"],
  );
  const [{ embedding }] = await query(
    "SELECT hex(embedding) AS embedding FROM photos_ai WHERE path = ?",
    [sourcePath],
    ["embedding"],
  );
  const vector = { __hex: embedding.toLowerCase() };
  const K = 2 * FIND_SIMILAR_K + 1;
  const KNN =
    "SELECT rowid, distance FROM photo_embeddings WHERE embedding MATCH vec_f32(?) AND k = ? ORDER BY distance";
  const times = {
    ipc: [],
    prebuilt: [],
    ours: [],
    numpy: [],
    numpyThreads: [],
  };
  let numpyIds = [];
  for (let i = 0; i < RUNS; i++) {
    collect();
    const t0 = performance.now();
    await findSimilar(sourcePath);
    times.ipc.push(performance.now() - t0);
    times.prebuilt.push(await cli.run(KNN, [vector, K]));
    times.ours.push(await cliOurs.run(KNN, [vector, K]));
    const np = await numpy.run(sourceRowid, K);
    times.numpy.push(np.ms);
    numpyIds = np.ids;
    times.numpyThreads.push((await numpyThreads.run(sourceRowid, K)).ms);
    // numpy's BLAS threads keep spinning for a while after a call; the next call of ours
    // would share the cores with them, which no other program here has to.
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  }
  // The better numpy at each percentile: one thread or all of them.
  const np1 = percentiles(times.numpy);
  const npAll = percentiles(times.numpyThreads);
  const best = {
    p50: Math.min(np1.p50, npAll.p50),
    p95: Math.min(np1.p95, npAll.p95),
  };
  const bestOf = (p) =>
    (p === "p50" ? np1.p50 <= npAll.p50 : np1.p95 <= npAll.p95)
      ? "1 thread"
      : `${ALL_THREADS} threads`;
  console.log(
    `similar search, whole library (k = ${K}; ratio p50 / p95 to the best numpy: ` +
      `p50 ${bestOf("p50")}, p95 ${bestOf("p95")}):`,
  );
  const sim = line(
    "korvo-ipc findSimilar (one statement)",
    times.ipc,
    ratio(percentiles(times.ipc), best),
  );
  line(
    "k-nearest statement, sqlite3 + prebuilt",
    times.prebuilt,
    ratio(percentiles(times.prebuilt), best),
  );
  line(
    "k-nearest statement, sqlite3 + our build",
    times.ours,
    ratio(percentiles(times.ours), best),
  );
  line(`numpy brute force, ${ALL_THREADS} threads`, times.numpyThreads);
  line("numpy brute force, 1 thread", times.numpy);
  const simMet = sim.p50 <= 2 * best.p50 && sim.p95 <= 2 * best.p95;
  console.log(
    `  goal: p50 and p95 at most 2.0x the best numpy's: ${simMet ? "met" : "missed"}`,
  );

  // The answers: ours (through korvo-ipc) against the prebuilt library and numpy.
  const mine = await query(KNN, [vector, K], ["rowid", "distance"]);
  const theirs = cli
    .rows(
      `SELECT rowid, distance FROM photo_embeddings WHERE embedding MATCH X'${vector.__hex}' AND k = ${K} ORDER BY distance`,
    )
    .map((l) => l.split("|").map(Number));
  const sameIds =
    mine.length === theirs.length &&
    mine.every((m, i) => m.rowid === theirs[i][0]);
  const maxDiff = Math.max(
    ...mine.map((m, i) => Math.abs(m.distance - (theirs[i]?.[1] ?? NaN))),
  );
  const npSame =
    numpyIds.length === mine.length &&
    numpyIds.every((id, i) => id === mine[i].rowid);
  console.log(
    `  answers: ${sameIds ? "the same" : "DIFFERENT"} ${mine.length} neighbours as the prebuilt library ` +
      `(largest distance difference ${maxDiff.toExponential(1)}); numpy's order ${npSame ? "the same" : "differs"}`,
  );

  async function measure(label, run) {
    const t = [];
    let count = 0;
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      count = (await run()).length;
      t.push(performance.now() - t0);
    }
    line(`${label} (${count} items)`, t);
  }
  console.log(
    "scoped similar searches (exact; a large scope through the nearest-neighbour query when it holds them all):",
  );
  await measure(`one folder (${PHOTOS / FOLDERS} photos)`, () =>
    findSimilar(sourcePath, { scope: "/lib/f1" }),
  );
  await measure(`whole library as scope`, () =>
    findSimilar(sourcePath, { scope: "/lib" }),
  );
  console.log(
    `load average after: ${loadavg()
      .map((l) => l.toFixed(2))
      .join(" ")}`,
  );
  cli.close();
  cliOurs.close();
  numpy.close();
  numpyThreads.close();
} finally {
  await ipc.close();
  await vite.close();
  peerClock.remove();
}
