#!/usr/bin/env node
// The library against the disk under churn. For each seed: a generated tree of a few thousand
// entries, indexed and connected, under the real file-watcher task (its body drained once a
// poll, the native recursive watcher, the classification, `syncChanges`); then a seeded script of
// operations in about a minute: photos created, appended to, rewritten at the same size with a
// new capture date, renamed and moved, saved the way editors and download tools do (a temporary file, hidden or
// not, renamed over the photo), deleted; folders made and filled and renamed at once, renamed,
// moved, copied (`cp -r`), removed (`rm -rf`), moved out of the root and back later; links made.
// Then it waits for quiet (the queue empty and no drain for 4 s) and compares the library with
// a walk of the disk by the scanner's rules (no hidden names, folders and regular files only):
//
//   missing  entries on disk without a row
//   extra    rows without an entry on disk
//   status   rows whose kind, folder, size or modification time differ from the disk
//   dates    rows of photos whose capture date is not the one in the file (every generated
//            photo has its own; a save through a temporary file and a same-size rewrite
//            change it)
//   dims     rows of photos whose width and height are not the picture's as shown: its own
//            size, turned by EXIF orientations 5 to 8 (every generated photo has a small
//            picture whose size its dimension tags misstate, and an orientation), as Pillow
//            reads them
//
// and prints the counts at quiet and the time from the last operation until the library matched
// the disk. Goal: 0 / 0 / 0 / 0 / 0 for every seed, with no restart.
//
//   node bench/sync-churn.mjs [--seeds 1,2,3] [--ops 5000] [--seconds 60] [--files 2700]
//                             [--folders 300] [--keep]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc; Python with Pillow is $KORVO_PYTHON or
// deps/venv/bin/python.
import { execFileSync } from "node:child_process";
import {
  appendFileSync,
  cpSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  renameSync,
  rmSync,
  symlinkSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";
import { photoBytes, random } from "./photo-tree.mjs";
import { frontEnd, option } from "./front-end.mjs";

const seedsAt = process.argv.indexOf("--seeds");
const SEEDS =
  seedsAt > 0 ? process.argv[seedsAt + 1].split(",").map(Number) : [1, 2, 3];
const OPS = option("ops", 5000);
const SECONDS = option("seconds", 60);
const FILES = option("files", 2700);
const FOLDERS = option("folders", 300);
const KEEP = process.argv.includes("--keep");
const traceAt = process.argv.indexOf("--trace");
const TRACE = traceAt > 0 ? process.argv[traceAt + 1] : undefined;
const POLL_MS = 1000; // the file-watcher task's poll interval
const QUIET_MS = 4000;
const GIVE_UP_MS = 120_000;

const vite = await frontEnd();
const load = vite.load;
const { startKorvoIpc } = await load("/src/lib/bridge/testing.ts");
const { initDatabase } = await load("/src/lib/db/migrations.ts");
const { execute, query } = await load("/src/lib/db/client.ts");
const { open } = await load("/src/lib/platform/dialog.ts");
const { syncFolderDeep } = await load("/src/lib/sync/engine.ts");
const { FileWatcher } = await load("/src/lib/tasks/FileWatcher.ts");
const { onFsChange, onFsWatchError } = await load("/src/lib/bridge/index.ts");
const { jpegWithExif } = await load("/src/lib/sync/exif-fixture.ts");

const tmp = realpathSync(mkdtempSync(join(tmpdir(), "korvo-churn-")));
const top = join(tmp, "Photos");
const outside = join(tmp, "Elsewhere");
mkdirSync(top);
mkdirSync(outside);
const answers = join(tmp, "answers.json");
writeFileSync(answers, JSON.stringify([top]));
const ipc = await startKorvoIpc({ env: { KORVO_DIALOG_ANSWERS: answers } });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// With --trace FILE: every operation and every raw watcher event, timed, for a look at a miss.
const traced = [];
const trace = (line) => traced.push(`${performance.now().toFixed(1)} ${line}`);
if (TRACE) {
  await onFsChange((e) => trace(`event ${e.kind} ${JSON.stringify(e.paths)}`));
  await onFsWatchError((e) => trace(`watch-error ${e.message}`));
}
const secs = (ms) => `${(ms / 1000).toFixed(1)} s`;

// ---- Pictures ------------------------------------------------------------------------------

const PYTHON =
  process.env.KORVO_PYTHON ??
  join(dirname(fileURLToPath(import.meta.url)), "../deps/venv/bin/python");
const python = (script, input) =>
  execFileSync(PYTHON, ["-c", script], { input, maxBuffer: 1 << 26 }).toString();

// Small pictures of their own sizes, landscape, portrait and square, for the photos to carry.
const PICTURE_SIZES = [[48, 32], [30, 44], [36, 36], [60, 20]];
const PICTURES = JSON.parse(
  python(
    "import io, json, sys, base64\nfrom PIL import Image\nout = []\n" +
      "for w, h in json.load(sys.stdin):\n  b = io.BytesIO()\n" +
      "  Image.new('RGB', (w, h), (w, h, 90)).save(b, 'JPEG')\n" +
      "  out.append(base64.b64encode(b.getvalue()).decode())\nprint(json.dumps(out))",
    JSON.stringify(PICTURE_SIZES),
  ),
).map((b64) => new Uint8Array(Buffer.from(b64, "base64")));
const ORIENTATIONS = [1, 1, 3, 6, 8, 5, 7, 2];

// The size each file's picture is shown at, by path; null where there is no picture to read.
const SHOWN_SIZES =
  "import json, sys\nfrom PIL import Image\nout = {}\nfor p in json.load(sys.stdin):\n" +
  "  try:\n    with Image.open(p) as im:\n      w, h = im.size\n" +
  "      if im.getexif().get(0x0112, 1) in (5, 6, 7, 8): w, h = h, w\n" +
  "      out[p] = [w, h]\n  except Exception:\n    out[p] = None\nprint(json.dumps(out))";
const shownSizes = (paths) => JSON.parse(python(SHOWN_SIZES, JSON.stringify(paths)));

// ---- The disk, by the scanner's rules ----------------------------------------------------

const isoMtime = (st) => new Date(Number(st.mtimeNs / 1000000n)).toISOString();

// The capture date the file holds, as the library stores it: every generated photo's EXIF has
// one date, in ASCII; null for a file that has none.
const EXIF_DATE = /(\d{4}):(\d{2}):(\d{2}) (\d{2}:\d{2}:\d{2})/;
function takenAt(path) {
  let bytes;
  try {
    bytes = readFileSync(path);
  } catch {
    return undefined;
  }
  const m = EXIF_DATE.exec(bytes.subarray(0, 512).toString("latin1"));
  return m ? `${m[1]}-${m[2]}-${m[3]}T${m[4]}` : null;
}

/** Every visible folder and regular file below `root`: path -> {isFolder, parent, size, time}. */
function walk(root) {
  const out = new Map();
  const todo = [root];
  while (todo.length > 0) {
    const dir = todo.pop();
    let names;
    try {
      names = readdirSync(dir);
    } catch {
      continue;
    }
    for (const name of names) {
      if (name.startsWith(".")) continue;
      const path = join(dir, name);
      let st;
      try {
        st = lstatSync(path, { bigint: true });
      } catch {
        continue;
      }
      if (st.isDirectory()) {
        out.set(path, { isFolder: true, parent: dir });
        todo.push(path);
      } else if (st.isFile()) {
        out.set(path, {
          isFolder: false,
          parent: dir,
          size: Number(st.size),
          time: isoMtime(st),
          taken: takenAt(path),
        });
      }
    }
  }
  return out;
}

async function rowsBelow(root) {
  const rows = await query(
    "SELECT path, is_folder, parent_path, size, modified_at, taken_at, width, height " +
      "FROM photos WHERE path >= ? AND path < ?",
    [`${root}/`, `${root}0`],
    ["path", "isFolder", "parent", "size", "time", "taken", "width", "height"],
  );
  return new Map(rows.map((r) => [r.path, r]));
}

/** The library against the disk: counts and a few examples of each. */
async function compare(root) {
  const disk = walk(root);
  const rows = await rowsBelow(root);
  const result = { missing: [], extra: [], status: [], dates: [], dims: [] };
  const sizes = shownSizes(
    [...disk].filter(([, e]) => !e.isFolder).map(([path]) => path),
  );
  for (const [path, entry] of disk) {
    const row = rows.get(path);
    if (!row) result.missing.push(path);
    else if (
      (row.isFolder === 1) !== entry.isFolder ||
      row.parent !== entry.parent ||
      (!entry.isFolder && (row.size !== entry.size || row.time !== entry.time))
    )
      result.status.push(path);
    // A file read while it changed says nothing: its next listing decides.
    else if (!entry.isFolder && entry.taken !== undefined && row.taken !== entry.taken)
      result.dates.push(path);
    else if (!entry.isFolder && sizes[path] && !sameSize(row, sizes[path])) result.dims.push(path);
  }
  for (const path of rows.keys()) if (!disk.has(path)) result.extra.push(path);
  return result;
}
const sameSize = (row, [width, height]) => row.width === width && row.height === height;
const KINDS = ["missing", "extra", "status", "dates", "dims"];
const matches = (c) => KINDS.every((k) => c[k].length === 0);

// ---- The tree and the script -------------------------------------------------------------

/** The tree's current folders and files, relative to the root ("" is the root itself). */
class Tree {
  constructor(root, next) {
    this.root = root;
    this.next = next;
    this.folders = [""];
    this.files = [];
    this.serial = 0;
  }
  abs(rel) {
    return rel === "" ? this.root : join(this.root, rel);
  }
  pick(list) {
    return list[Math.floor(this.next() * list.length)];
  }
  name(stem, ext = "") {
    return `${stem}-${(this.serial++).toString(36)}${ext}`;
  }
  photo(extra = 0) {
    return photoBytes(jpegWithExif, this.next, extra, {
      picture: this.pick(PICTURES),
      orientation: this.pick(ORIENTATIONS),
    });
  }
  /** Forgets a folder's subtree (it was removed or moved away). */
  forget(rel) {
    const prefix = `${rel}/`;
    this.folders = this.folders.filter(
      (f) => f !== rel && !f.startsWith(prefix),
    );
    this.files = this.files.filter((f) => !f.startsWith(prefix));
  }
  /** Learns what is on disk below a folder (copied or moved in). */
  learn(rel) {
    this.folders.push(rel);
    for (const name of readdirSync(this.abs(rel))) {
      const child = `${rel}/${name}`;
      const st = lstatSync(this.abs(child));
      if (st.isDirectory()) this.learn(child);
      else if (st.isFile() && !name.startsWith(".")) this.files.push(child);
    }
  }
  removeFile(rel) {
    const i = this.files.indexOf(rel);
    if (i >= 0) this.files.splice(i, 1);
  }
  /** A folder that is not below `rel` (nor `rel` itself). */
  pickOutside(rel) {
    const prefix = `${rel}/`;
    const choices = this.folders.filter(
      (f) => f !== rel && !f.startsWith(prefix),
    );
    return choices.length > 0 ? this.pick(choices) : "";
  }
}

const join2 = (dir, name) => (dir === "" ? name : `${dir}/${name}`);
const parentOf = (rel) =>
  rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "";

function makeTree(root, next) {
  const tree = new Tree(root, next);
  mkdirSync(root);
  for (let i = 0; i < FOLDERS; i++) {
    // Up to three levels deep.
    const parents = tree.folders.filter((f) => f.split("/").length < 3);
    const rel = join2(tree.pick(parents), tree.name("album"));
    mkdirSync(tree.abs(rel));
    tree.folders.push(rel);
  }
  for (let i = 0; i < FILES; i++) {
    const rel = join2(tree.pick(tree.folders), tree.name("IMG", ".jpg"));
    writeFileSync(tree.abs(rel), tree.photo());
    tree.files.push(rel);
  }
  return tree;
}

/** The kinds of operation with their weights; each answers false when it could not run. */
function operations(tree, away) {
  const file = () =>
    tree.files.length > 0 ? tree.pick(tree.files) : undefined;
  const folder = () =>
    tree.folders.length > 1 ? tree.pick(tree.folders.slice(1)) : undefined;
  return [
    [
      14,
      "create",
      () => {
        const rel = join2(tree.pick(tree.folders), tree.name("IMG", ".jpg"));
        writeFileSync(tree.abs(rel), tree.photo());
        tree.files.push(rel);
      },
    ],
    [
      8,
      "append",
      () => {
        const rel = file();
        if (!rel) return false;
        appendFileSync(
          tree.abs(rel),
          Buffer.alloc(1 + Math.floor(tree.next() * 64), 7),
        );
      },
    ],
    [
      8,
      "same-size rewrite",
      () => {
        const rel = file();
        if (!rel) return false;
        const size = lstatSync(tree.abs(rel)).size;
        // Another photo of the same size: one no larger, padded after its end.
        let bytes = tree.photo();
        for (let tries = 0; bytes.length > size && tries < 20; tries++)
          bytes = tree.photo();
        if (bytes.length > size) return false;
        const out = Buffer.alloc(size);
        out.set(bytes);
        writeFileSync(tree.abs(rel), out);
      },
    ],
    [
      10,
      "rename file",
      () => {
        const rel = file();
        if (!rel) return false;
        const to = join2(parentOf(rel), tree.name("IMG", ".jpg"));
        renameSync(tree.abs(rel), tree.abs(to));
        tree.removeFile(rel);
        tree.files.push(to);
      },
    ],
    [
      8,
      "move file",
      () => {
        const rel = file();
        if (!rel) return false;
        const to = join2(tree.pick(tree.folders), tree.name("IMG", ".jpg"));
        renameSync(tree.abs(rel), tree.abs(to));
        tree.removeFile(rel);
        tree.files.push(to);
      },
    ],
    [
      8,
      "editor save (hidden temp)",
      () => {
        const rel = file();
        if (!rel) return false;
        const temp = join2(parentOf(rel), `.${tree.name("save")}.tmp`);
        writeFileSync(
          tree.abs(temp),
          tree.photo(Math.floor(tree.next() * 100)),
        );
        renameSync(tree.abs(temp), tree.abs(rel));
      },
    ],
    [
      5,
      "download save (visible temp)",
      () => {
        const rel = file();
        if (!rel) return false;
        const temp = `${rel}.part`;
        writeFileSync(
          tree.abs(temp),
          tree.photo(Math.floor(tree.next() * 100)),
        );
        renameSync(tree.abs(temp), tree.abs(rel));
      },
    ],
    [
      9,
      "delete file",
      () => {
        const rel = file();
        if (!rel) return false;
        unlinkSync(tree.abs(rel));
        tree.removeFile(rel);
      },
    ],
    [
      4,
      "new folder, filled and renamed",
      () => {
        const parent = tree.pick(tree.folders);
        const made = join2(
          parent,
          tree.next() < 0.5 ? "New Folder" : ".unzip-tmp",
        );
        if (existsSync(tree.abs(made))) return false;
        mkdirSync(tree.abs(made));
        const n = 1 + Math.floor(tree.next() * 6);
        for (let i = 0; i < n; i++)
          writeFileSync(
            join(tree.abs(made), tree.name("IMG", ".jpg")),
            tree.photo(),
          );
        const to = join2(parent, tree.name("Holiday"));
        renameSync(tree.abs(made), tree.abs(to));
        tree.learn(to);
      },
    ],
    [
      4,
      "rename folder",
      () => {
        const rel = folder();
        if (!rel) return false;
        const to = join2(parentOf(rel), tree.name("album"));
        renameSync(tree.abs(rel), tree.abs(to));
        tree.forget(rel);
        tree.learn(to);
      },
    ],
    [
      3,
      "move folder",
      () => {
        const rel = folder();
        if (!rel) return false;
        const to = join2(tree.pickOutside(rel), tree.name("album"));
        renameSync(tree.abs(rel), tree.abs(to));
        tree.forget(rel);
        tree.learn(to);
      },
    ],
    [
      3,
      "write then rename its folder",
      () => {
        const rel = folder();
        if (!rel) return false;
        const written = join2(rel, tree.name("IMG", ".jpg"));
        writeFileSync(tree.abs(written), tree.photo());
        const to = join2(parentOf(rel), tree.name("album"));
        renameSync(tree.abs(rel), tree.abs(to));
        tree.forget(rel);
        tree.learn(to);
      },
    ],
    [
      2,
      "cp -r",
      () => {
        const rel = folder();
        if (!rel) return false;
        const to = join2(parentOf(rel), tree.name("copy"));
        cpSync(tree.abs(rel), tree.abs(to), {
          recursive: true,
          verbatimSymlinks: true,
        });
        tree.learn(to);
      },
    ],
    [
      2,
      "rm -rf",
      () => {
        const rel = folder();
        if (!rel) return false;
        rmSync(tree.abs(rel), { recursive: true, force: true });
        tree.forget(rel);
      },
    ],
    [
      2,
      "move out of the root",
      () => {
        const rel = folder();
        if (!rel) return false;
        const to = join(
          outside,
          `${tree.name("away")}-of-${tree.root.slice(top.length + 1)}`,
        );
        renameSync(tree.abs(rel), to);
        tree.forget(rel);
        away.push(to);
      },
    ],
    [
      2,
      "move back in",
      () => {
        if (away.length === 0) return false;
        const from = away.splice(Math.floor(tree.next() * away.length), 1)[0];
        const to = join2(tree.pick(tree.folders), tree.name("back"));
        renameSync(from, tree.abs(to));
        tree.learn(to);
      },
    ],
    [
      2,
      "link",
      () => {
        const target = file() ?? "";
        const at = join2(tree.pick(tree.folders), tree.name("link", ".jpg"));
        symlinkSync(tree.abs(target), tree.abs(at));
      },
    ],
  ];
}

// ---- One seed ------------------------------------------------------------------------------

async function churn(seed) {
  const root = join(top, `seed-${seed}`);
  const next = random(seed);
  const made = performance.now();
  const tree = makeTree(root, next);
  const initial = walk(root).size;
  const indexed = await syncFolderDeep(root);
  if (!indexed.ok) throw new Error(indexed.error.message);
  await execute(
    "INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)",
    [root, `seed ${seed}`, new Date().toISOString()],
  );
  console.log(
    `seed ${seed}: ${initial} entries made and indexed in ${secs(performance.now() - made)}`,
  );

  const watcher = new FileWatcher();
  const controller = new AbortController();
  const body = watcher.createTaskFn()(undefined, controller.signal);
  let lastDrain = performance.now();
  let working = false; // a step of the body is under way (a drain, say)
  let idle = 0;
  let failure;
  const running = (async () => {
    try {
      for (;;) {
        working = true;
        const step = await body.next();
        working = false;
        if (step.done || controller.signal.aborted) return;
        if (step.value === undefined) {
          idle++;
          await sleep(POLL_MS);
        } else lastDrain = performance.now();
      }
    } catch (e) {
      failure = e;
    }
  })();
  while (idle === 0) await sleep(10); // watching and rescanned

  const away = [];
  const ops = operations(tree, away);
  const weight = ops.reduce((sum, [w]) => sum + w, 0);
  const counts = new Map();
  const started = performance.now();
  let done = 0;
  while (done < OPS) {
    let r = next() * weight;
    const op = ops.find(([w]) => (r -= w) < 0) ?? ops[0];
    if (TRACE) trace(`op ${op[1]} from serial ${tree.serial.toString(36)}`);
    if (op[2]() === false) continue;
    counts.set(op[1], (counts.get(op[1]) ?? 0) + 1);
    done++;
    const due = started + (done * SECONDS * 1000) / OPS;
    const wait = due - performance.now();
    if (wait > 1) await sleep(wait);
  }
  const lastOp = performance.now();
  console.log(
    `  ${done} operations in ${secs(lastOp - started)}: ` +
      [...counts].map(([name, n]) => `${name} ${n}`).join(", "),
  );

  // The first match, looked for twice a second; then quiet.
  let matchedAt;
  let last;
  while (performance.now() - lastOp < GIVE_UP_MS && !failure) {
    last = await compare(root);
    if (matches(last)) {
      matchedAt = performance.now();
      break;
    }
    await sleep(500);
  }
  while (
    !failure &&
    !(watcher.queued === 0 && !working && performance.now() - lastDrain >= QUIET_MS) &&
    performance.now() - lastOp < GIVE_UP_MS + 10_000
  )
    await sleep(200);
  const atQuiet = await compare(root);
  controller.abort();
  await body.return();
  await running;

  const entries = walk(root).size;
  await execute("DELETE FROM roots");
  const line =
    `  at quiet (queue empty, no drain for ${QUIET_MS / 1000} s), ${entries} entries on disk: ` +
    KINDS.map((k) => `${k} ${atQuiet[k].length}`).join(", ") +
    "; " +
    (matchedAt === undefined
      ? `the library never matched the disk within ${secs(GIVE_UP_MS)}`
      : `matched ${secs(matchedAt - lastOp)} after the last operation`);
  console.log(line);
  if (failure) console.log(`  the task failed: ${failure}`);
  for (const kind of KINDS)
    for (const path of atQuiet[kind].slice(0, 5))
      console.log(`    ${kind}: ${path}`);
  return {
    seed,
    entries,
    ...Object.fromEntries(
      KINDS.map((k) => [k, atQuiet[k].length]),
    ),
    toMatch: matchedAt === undefined ? undefined : matchedAt - lastOp,
  };
}

// ---- Run -----------------------------------------------------------------------------------

try {
  if ((await open({ directory: true, recursive: true })) !== top)
    throw new Error("the scripted picker did not answer the folder");
  await initDatabase();
  console.log(
    `sync churn: ${OPS} operations in ${SECONDS} s per seed over ${FILES} photos in ${FOLDERS} ` +
      `folders (load ${loadavg()
        .map((l) => l.toFixed(1))
        .join(" ")})`,
  );
  const results = [];
  for (const seed of SEEDS) results.push(await churn(seed));
  console.log(
    "\nseed  entries  missing  extra  status  dates  dims   last operation to match",
  );
  for (const r of results)
    console.log(
      `${String(r.seed).padEnd(6)}${String(r.entries).padEnd(9)}${String(r.missing).padEnd(9)}` +
        `${String(r.extra).padEnd(7)}${String(r.status).padEnd(8)}${String(r.dates).padEnd(7)}` +
        `${String(r.dims).padEnd(7)}` +
        (r.toMatch === undefined ? "never" : secs(r.toMatch)),
    );
  const met = results.every((r) => KINDS.every((k) => r[k] === 0));
  console.log(`goal 0 / 0 / 0 / 0 / 0 for every seed: ${met ? "met" : "NOT met"}`);
  console.log(
    `load ${loadavg()
      .map((l) => l.toFixed(1))
      .join(" ")}`,
  );
} finally {
  if (TRACE) writeFileSync(TRACE, traced.join("\n"));
  await ipc.close();
  if (!KEEP) rmSync(tmp, { recursive: true, force: true });
  else console.log(`kept ${tmp}`);
  await vite.close();
}
