#!/usr/bin/env node
// Folder sync of a generated tree of small JPEGs with EXIF: a first `syncFolderDeep` into a fresh
// library, then, after 1% of the files changed (a third rewritten with a new size, a third
// deleted, a third added), a second one; then, with the program closed, another 1% changed and
// the start-up rescan (`rescanRoot`) timed as a start-up runs it: the first rescan in a fresh
// process (a new Node process with a new korvo-ipc on the same library), then a second one in
// that process for comparison. Each runs the front end's own engine against the real native
// commands (korvo-ipc). Beside each, in the same run, with CPU seconds beside wall time for both
// sides (the engine: this process and korvo-ipc's threads; the peer: the programs it waited for):
// - the floor of a pass: `find` walking the tree (path, type, size, time), `exiv2` reading the
//   EXIF of the files the pass reads, and one sqlite3 shell transaction writing the same rows
//   with the same columns, EXIF ones included, into the same schema without the vector tables
//   (upserts into the filled table the second time): goal at most 2.0x;
// - for the rescan, `find -newer` plus `exiv2` of the files changed since the last pass: goal at
//   most 2.0x;
// and the time of a trivial korvo-ipc call, the unit of the round-trip budget. The peers are
// single processes one after another; the engine may use several threads, which its CPU
// seconds show.
//
//   node bench/sync.mjs [--files 30000] [--per-folder 100] [--keep]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc; sqlite3, find and exiv2 are taken from PATH.
import { execFileSync, spawnSync } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  realpathSync,
  rmSync,
  unlinkSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { makePhotoTree, photoBytes, random, TREE } from "./photo-tree.mjs";
import { frontEnd, option } from "./front-end.mjs";
import { childPids, cpuClock, cpuText, loadAverage } from "./machine.mjs";

const FILES = option("files", 30000);
const PER_FOLDER = option("per-folder", TREE.perFolder);
const KEEP = process.argv.includes("--keep");
// `--rescan-child <work folder>`: the fresh process that runs the start-up rescans.
const CHILD = process.argv.indexOf("--rescan-child");
const TRIVIAL_CALLS = 2000;
// The round trips a file may cost in one pass, in units of the trivial call.
const GOAL = 4;
// Each pass against its floor, the rescan against its peer.
const RATIO_GOAL = 2.0;

const vite = await frontEnd();
const load = vite.load;

const { startKorvoIpc } = await load("/src/lib/bridge/testing.ts");
const { setTransport, invoke } = await load("/src/lib/bridge/index.ts");
const { initDatabase } = await load("/src/lib/db/migrations.ts");
const { query } = await load("/src/lib/db/client.ts");
const { INITIAL_SCHEMA } = await load("/src/lib/db/schema.ts");
const { open } = await load("/src/lib/platform/dialog.ts");
const { syncFolderDeep } = await load("/src/lib/sync/engine.ts");
const { rescanRoot } = await load("/src/lib/sync/rescan.ts");
const { jpegWithExif } = await load("/src/lib/sync/exif-fixture.ts");

// ---- The program, with every command timed by kind ----------------------------------------

let stats;
const kindOf = (cmd) =>
  cmd.startsWith("plugin:fs|") || cmd === "rescan_read_dirs"
    ? "listing"
    : cmd.startsWith("exif_extract")
      ? "exif"
      : cmd.startsWith("db_")
        ? "statements"
        : "other";
function resetStats() {
  stats = {
    listing: [0, 0, 0],
    exif: [0, 0, 0],
    statements: [0, 0, 0],
    other: [0, 0, 0],
  };
}
resetStats();

/** korvo-ipc on the library in `work`/library, granted `root`, every call counted by kind. */
async function startProgram(work, root) {
  const answers = join(work, "answers.json");
  writeFileSync(answers, JSON.stringify([root]));
  const dataDir = join(work, "library");
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const ipc = await startKorvoIpc({
    env: { KORVO_DIALOG_ANSWERS: answers },
    args: ["--data-dir", dataDir],
  });
  const inner = ipc.transport;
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
  if ((await open({ directory: true, recursive: true })) !== root)
    throw new Error("picker did not grant the tree");
  await initDatabase();
  const [pid] = childPids("korvo-ipc");
  if (!pid) throw new Error("korvo-ipc is not among the children");
  return { ipc, pid };
}

const ms = (x) => `${x.toFixed(0)} ms`;

function printStats(s) {
  for (const kind of ["listing", "exif", "statements"])
    console.log(
      `  ${kind.padEnd(10)} ${String(s[kind][0]).padStart(7)} calls, ${ms(s[kind][1]).padStart(9)} summed call time` +
        (kind === "exif" ? ` (${s[kind][2]} files)` : ""),
    );
}

/** `fn` timed: its wall milliseconds and the engine's CPU seconds (this process, korvo-ipc). */
async function engineTimed(pid, fn) {
  const clock = cpuClock([pid]);
  const log = console.log;
  console.log = () => {};
  const started = performance.now();
  try {
    const value = await fn();
    const wallMs = performance.now() - started;
    const cpu = clock();
    return { value, wallMs, cpu: cpu.self + cpu.running, cpuParts: cpu };
  } finally {
    console.log = log;
  }
}

if (CHILD > 0) {
  // ---- The fresh process: the start-up rescan, first and second -----------------------------
  const work = process.argv[CHILD + 1];
  const root = join(work, "Photos");
  const { ipc, pid } = await startProgram(work, root);
  try {
    const runs = [];
    for (let k = 0; k < 2; k++) {
      resetStats();
      const r = await engineTimed(pid, () => rescanRoot(root));
      if (!r.value.ok) throw new Error(`rescan: ${r.value.error.message}`);
      runs.push({
        changes: r.value.value,
        wallMs: r.wallMs,
        cpu: r.cpu,
        cpuParts: r.cpuParts,
        stats,
      });
    }
    const [{ n }] = await query(
      "SELECT count(*) FROM photos WHERE is_folder = 0",
      [],
      ["n"],
    );
    process.stdout.write(`\n@@${JSON.stringify({ runs, rows: n })}\n`);
  } finally {
    await ipc.close();
    await vite.close();
  }
  process.exit(0);
}

// ---- The tree -----------------------------------------------------------------------------

const tmp = realpathSync(mkdtempSync(join(tmpdir(), "korvo-sync-bench-")));
const root = join(tmp, "Photos");
const tree = makePhotoTree(jpegWithExif, root, {
  files: FILES,
  perFolder: PER_FOLDER,
});
const { files } = tree;
console.log(
  `tree: ${files.length} JPEGs in ${tree.folders} folders (${tree.albums} albums), made in ${(tree.ms / 1000).toFixed(1)} s`,
);

async function trivialCall() {
  for (let i = 0; i < 100; i++) await invoke("plugin:os|platform");
  const started = performance.now();
  for (let i = 0; i < TRIVIAL_CALLS; i++) await invoke("plugin:os|platform");
  return (performance.now() - started) / TRIVIAL_CALLS;
}

// ---- The peers: find, exiv2, one sqlite3 transaction ---------------------------------------

const peerDb = join(tmp, "peer.db");
// The same statements with one commit each, as the engine's calls commit: the floor of that design.
const peerAutocommitDb = join(tmp, "peer-autocommit.db");
// The same schema without the vector tables, which the shell cannot load.
const peerSchema = INITIAL_SCHEMA.replace(
  /CREATE VIRTUAL TABLE IF NOT EXISTS \w+ USING vec0 \([^;]*\);/g,
  "",
);
for (const db of [peerDb, peerAutocommitDb])
  execFileSync("sqlite3", [db], {
    input: `PRAGMA journal_mode=WAL;\n${peerSchema}`,
  });

/** `fn` timed: its wall milliseconds and the CPU seconds of the programs it waited for. */
function peerTimed(fn) {
  const clock = cpuClock();
  const started = performance.now();
  const value = fn();
  return { value, ms: performance.now() - started, cpu: clock().waited };
}

const EXIF_KEYS = [
  "Exif.Image.Make",
  "Exif.Image.Model",
  "Exif.Photo.DateTimeOriginal",
  "Exif.Photo.OffsetTimeOriginal",
  "Exif.Photo.PixelXDimension",
  "Exif.Photo.PixelYDimension",
  "Exif.GPSInfo.GPSLatitudeRef",
  "Exif.GPSInfo.GPSLatitude",
  "Exif.GPSInfo.GPSLongitudeRef",
  "Exif.GPSInfo.GPSLongitude",
];

/**
 * `exiv2` printing the EXIF fields the engine stores of the files, as many to a process as the
 * command line holds; its output, "<file> <key> <value>" a line when it was given several files.
 */
function exiv2(paths) {
  const r = spawnSync(
    "xargs",
    ["-0", "-r", "exiv2", "-q", ...EXIF_KEYS.flatMap((k) => ["-K", k]), "-Pkv"],
    {
      input: paths.join("\0"),
      maxBuffer: 1 << 30,
      encoding: "utf8",
    },
  );
  if (r.error) throw r.error;
  return r.stdout;
}

/** The fields per file of exiv2's output. */
function exifFields(output) {
  const byFile = new Map();
  for (const line of output.split("\n")) {
    const at = line.indexOf(" Exif.");
    if (at < 0) continue;
    const file = line.slice(0, at).trimEnd();
    const rest = line.slice(at + 1);
    const space = rest.indexOf(" ");
    const key = rest.slice(0, space);
    const value = rest.slice(space + 1).trim();
    let fields = byFile.get(file);
    if (!fields) byFile.set(file, (fields = {}));
    fields[key.slice(key.lastIndexOf(".") + 1)] = value;
  }
  return byFile;
}

const rational = (text) => {
  const [n, d] = text.split("/").map(Number);
  return n / d;
};
const degrees = (text, ref) => {
  if (!text) return null;
  const [d, m, s] = text.split(/\s+/).map(rational);
  const v = d + m / 60 + s / 3600;
  return ref === "S" || ref === "W" ? -v : v;
};

const quote = (s) => `'${s.replaceAll("'", "''")}'`;
const sqlValue = (v) =>
  v === null || v === undefined
    ? "NULL"
    : typeof v === "number"
      ? String(v)
      : quote(v);
const COLUMNS =
  "path, filename, is_folder, parent_path, mime_type, size, width, height, taken_at, taken_at_offset, " +
  "modified_at, camera, latitude, longitude, created_at, updated_at";
const ON_CONFLICT =
  " ON CONFLICT(path) DO UPDATE SET parent_path = excluded.parent_path, mime_type = excluded.mime_type, " +
  "size = excluded.size, width = excluded.width, height = excluded.height, taken_at = excluded.taken_at, " +
  "taken_at_offset = excluded.taken_at_offset, modified_at = excluded.modified_at, camera = excluded.camera, " +
  "latitude = excluded.latitude, longitude = excluded.longitude, updated_at = excluded.updated_at;";

/**
 * The floor of a pass: the walk, exiv2 over the files the pass reads, one transaction writing
 * every listed entry with the same columns (the read files' EXIF included) and the deletions.
 * The text of the statements is built between the timed steps and not counted.
 */
function peerPass(removed, read) {
  const walk = peerTimed(() =>
    execFileSync(
      "find",
      [root, "-mindepth", "1", "-printf", "%p\t%y\t%s\t%T@\n"],
      {
        encoding: "utf8",
        maxBuffer: 1 << 30,
      },
    ),
  );
  const exif = peerTimed(() => exiv2(read));
  const fields = exifFields(exif.value);
  const now = quote(new Date().toISOString());
  const lines = [];
  for (const line of walk.value.split("\n")) {
    if (!line) continue;
    const [path, type, size, mtime] = line.split("\t");
    const slash = path.lastIndexOf("/");
    const folder = type === "d";
    const time = new Date(Number(mtime) * 1000).toISOString();
    const f = fields.get(path) ?? {};
    const taken =
      f.DateTimeOriginal?.replace(/^(\d+):(\d+):(\d+) /, "$1-$2-$3T") ?? null;
    const camera =
      f.Make || f.Model ? [f.Make, f.Model].filter(Boolean).join(" ") : null;
    const values = [
      path,
      path.slice(slash + 1),
      folder ? 1 : 0,
      path.slice(0, slash),
      folder ? null : "image/jpeg",
      folder ? null : Number(size),
      f.PixelXDimension ? Number(f.PixelXDimension) : null,
      f.PixelYDimension ? Number(f.PixelYDimension) : null,
      taken,
      f.OffsetTimeOriginal ?? null,
      folder ? null : time,
      camera,
      degrees(f.GPSLatitude, f.GPSLatitudeRef),
      degrees(f.GPSLongitude, f.GPSLongitudeRef),
    ];
    lines.push(
      `INSERT INTO photos (${COLUMNS}) VALUES (${values.map(sqlValue).join(", ")}, ${now}, ${now})${ON_CONFLICT}`,
    );
  }
  for (const path of removed)
    lines.push(`DELETE FROM photos WHERE path = ${quote(path)};`);
  const statements = lines.join("\n");
  const run = (db, script) =>
    peerTimed(() =>
      execFileSync("sqlite3", [db], { input: script, maxBuffer: 1 << 26 }),
    );
  const transaction = run(peerDb, `BEGIN;\n${statements}\nCOMMIT;\n`);
  const autocommit = run(
    peerAutocommitDb,
    `PRAGMA synchronous=NORMAL;\n${statements}\n`,
  );
  return {
    walk,
    exif,
    exifFiles: fields.size,
    transaction,
    autocommit,
    rows: lines.length,
    ms: walk.ms + exif.ms + transaction.ms,
    cpu: walk.cpu + exif.cpu + transaction.cpu,
  };
}

const verdict = (ratio, goal) =>
  `${ratio.toFixed(2)}x (goal: at most ${goal.toFixed(1)}x) ${ratio <= goal ? "met" : "NOT met"}`;
const cpuRatio = (a, b) => (b > 0 ? `${(a / b).toFixed(2)}x` : "-");

// ---- Passes ---------------------------------------------------------------------------------

async function pass(program, name, removed, read) {
  const trivialBefore = await trivialCall();
  resetStats();
  const run = await engineTimed(program.pid, () => syncFolderDeep(root));
  const result = run.value;
  const wallMs = run.wallMs;
  if (!result.ok) throw new Error(`${name}: ${result.error.message}`);
  const s = stats;
  // The machine's load moves the unit: it is taken before and after the pass.
  const trivialAfter = await trivialCall();
  const trivial = (trivialBefore + trivialAfter) / 2;
  const peer = peerPass(removed, read);
  const perFile = wallMs / trivial / files.length;
  console.log(
    `\n${name}: syncFolderDeep of ${result.value.length} items in ${ms(wallMs)}, ${cpuText(run.cpu)}`,
  );
  console.log(
    `  (CPU: this process ${run.cpuParts.self.toFixed(2)} s, korvo-ipc ${run.cpuParts.running.toFixed(2)} s)`,
  );
  console.log(`  ${loadAverage()} after the pass`);
  printStats(s);
  console.log(
    `  trivial korvo-ipc call: ${(trivial * 1000).toFixed(0)} µs (${(trivialBefore * 1000).toFixed(0)} before, ${(trivialAfter * 1000).toFixed(0)} after)`,
  );
  console.log(
    `  cost: ${perFile.toFixed(2)} trivial round trips per file (goal: at most ${GOAL}) ${perFile <= GOAL ? "met" : "NOT met"}`,
  );
  console.log(
    `  floor: find ${ms(peer.walk.ms)} (${cpuText(peer.walk.cpu)}) + exiv2 of ${read.length} files ` +
      `${ms(peer.exif.ms)} (${cpuText(peer.exif.cpu)}, EXIF of ${peer.exifFiles}) + sqlite3 transaction of ` +
      `${peer.rows} statements ${ms(peer.transaction.ms)} (${cpuText(peer.transaction.cpu)}) = ` +
      `${ms(peer.ms)}, ${cpuText(peer.cpu)}`,
  );
  console.log(
    `  ratio to the floor: wall ${verdict(wallMs / peer.ms, RATIO_GOAL)}; CPU ${cpuRatio(run.cpu, peer.cpu)}`,
  );
  console.log(
    `  the same statements in the sqlite3 shell with one commit each: ${ms(peer.autocommit.ms)} ` +
      `(${(peer.autocommit.ms / trivial / files.length).toFixed(2)} trivial round trips per file)`,
  );
}

try {
  const program = await startProgram(tmp, root);
  await pass(program, "first pass (fresh library)", [], files);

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
    for (const path of rewritten)
      writeFileSync(path, photoBytes(jpegWithExif, pick, 5000));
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

  const second = change("NEW");
  // The rewritten files get the engine's metadata upsert, not a read; the peer reads them anyway.
  await pass(program, "second pass (1% changed)", second.removed, second.read);
  // The program closes; what changes now, the next start's rescan finds.
  await program.ipc.close();

  const stamp = join(tmp, "stamp");
  writeFileSync(stamp, "");
  const past = new Date(Date.now() - 1000);
  utimesSync(stamp, past, past);
  change("LATE");

  const child = spawnSync(
    process.execPath,
    [fileURLToPath(import.meta.url), "--rescan-child", tmp],
    {
      encoding: "utf8",
      maxBuffer: 1 << 26,
      stdio: ["ignore", "pipe", "inherit"],
    },
  );
  const line = child.stdout.split("\n").find((l) => l.startsWith("@@"));
  if (!line)
    throw new Error(
      `the rescan process failed (${child.status}): ${child.stdout.slice(-2000)}`,
    );
  const { runs, rows } = JSON.parse(line.slice(2));
  const peer = peerTimed(() => {
    const found = execFileSync(
      "find",
      [root, "-newer", stamp, "-type", "f", "-name", "*.jpg"],
      {
        encoding: "utf8",
        maxBuffer: 1 << 30,
      },
    )
      .split("\n")
      .filter(Boolean);
    exiv2(found);
    return found;
  });
  const [first, again] = runs;
  console.log(
    `\nstart-up rescan (1% changed), the first in a fresh process: ${first.changes} change(s) in ` +
      `${ms(first.wallMs)}, ${cpuText(first.cpu)} (the front end ${first.cpuParts.self.toFixed(2)} s, ` +
      `korvo-ipc ${first.cpuParts.running.toFixed(2)} s)`,
  );
  console.log(`  ${loadAverage()}`);
  printStats(first.stats);
  console.log(
    `  peer: find -newer + exiv2 of the ${peer.value.length} changed files = ${ms(peer.ms)}, ${cpuText(peer.cpu)}`,
  );
  console.log(
    `  ratio to the peer: wall ${verdict(first.wallMs / peer.ms, RATIO_GOAL)}; CPU ${cpuRatio(first.cpu, peer.cpu)}`,
  );
  console.log(
    `  the second rescan in that process: ${again.changes} change(s) in ${ms(again.wallMs)}, ${cpuText(again.cpu)} ` +
      `(the front end ${again.cpuParts.self.toFixed(2)} s, korvo-ipc ${again.cpuParts.running.toFixed(2)} s) ` +
      `(${(again.wallMs / peer.ms).toFixed(2)}x the peer)`,
  );
  printStats(again.stats);

  const expected = present.length;
  console.log(
    `\nlibrary: ${rows} file rows (expected ${expected}) ${rows === expected ? "ok" : "MISMATCH"}`,
  );
} finally {
  await vite.close();
  if (!KEEP) rmSync(tmp, { recursive: true, force: true });
  else console.log(`kept ${tmp}`);
}
