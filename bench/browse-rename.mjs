#!/usr/bin/env node
// Two costs of a big folder: listing 10,000 children with queryFolder through the real native
// commands (korvo-ipc), beside the same statement in the sqlite3 shell on the same file and the
// bare round trip; and Magic Rename's suggestion chain for 10,000 photos (and the recomputation
// of every name after a template change), beside the platform's own date formatter doing just
// the dates. Prints the median and worst time of each.
//
//   node bench/browse-rename.mjs [--children 10000] [--others 90000] [--runs 20]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc; the sqlite3 shell is taken from PATH.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { frontEnd, option } from "./front-end.mjs";
import { loadAverage } from "./machine.mjs";

const CHILDREN = option("children", 10000);
const OTHERS = option("others", 90000);
const RUNS = option("runs", 20);
const FOLDER = "/lib/big";

const vite = await frontEnd();
const load = vite.load;

const { startKorvoIpc } = await load("/src/lib/bridge/testing.ts");
const { dbSelect } = await load("/src/lib/bridge/index.ts");
const { initDatabase } = await load("/src/lib/db/migrations.ts");
const { execute } = await load("/src/lib/db/client.ts");
const { PHOTO_SELECT } = await load("/src/lib/db/photo-columns.ts");
const { ITEMS_MAX } = await load("/src/lib/app/config.ts");
const { queryFolder } = await load("/src/lib/items/browse-query.ts");
const cameras = await load("/src/lib/views/RenamePage/cameras.ts");
const { computeReferenceDate } = await load(
  "/src/lib/views/RenamePage/RenameState.svelte.ts",
);
const { buildKnownTimezones, buildSuggestionsMap } = await load(
  "/src/lib/views/RenamePage/suggestions/index.ts",
);
const { getCurrentTimezone, parseISOInZone } = await load(
  "/packages/core/src/index.ts",
);

function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return {
    median: sorted[Math.floor(sorted.length / 2)],
    worst: sorted[sorted.length - 1],
  };
}

function print(label, times, note = "") {
  const { median, worst } = stats(times);
  console.log(
    `${label.padEnd(52)} median ${median.toFixed(1).padStart(7)} ms   worst ${worst.toFixed(1).padStart(7)} ms   ${note}`,
  );
}

async function measure(label, run) {
  const times = [];
  let note = "";
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    note = await run();
    times.push(performance.now() - t0);
  }
  print(label, times, note);
}

/** The chain of the rename model, step by step as its derived state runs it. */
function suggestionChain(items, overrides, template, chosenZone) {
  const renamable = items.filter(cameras.isRenamable);
  const referenceDate = computeReferenceDate(renamable);
  const groups = cameras.buildCamerasMap(renamable, overrides);
  const zones = buildKnownTimezones(groups, referenceDate);
  const options = {
    template,
    cleanup: true,
    targetTimezone: chosenZone ?? zones[0] ?? getCurrentTimezone(),
    referenceDate,
  };
  const statuses = cameras.buildCameraStatuses(groups, renamable, options);
  const enabled = cameras.enabledItems(renamable, groups);
  const ready = cameras.readyItemsOf(enabled, statuses);
  return {
    groups,
    ready,
    options,
    suggestions: buildSuggestionsMap(ready, groups, options),
  };
}

const ipc = await startKorvoIpc();
try {
  await initDatabase();
  const started = performance.now();
  // The folder: bursts of three shots a minute from six camera groups (one without an offset),
  // names from the cameras' counters; around it, other folders with the rest of the library.
  await execute(
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
      "INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height, " +
      "taken_at, taken_at_offset, camera, created_at, updated_at) " +
      "SELECT ? || '/' || name, name, 0, ?, 'image/jpeg', 3000000, 6000, 4000, " +
      "strftime('%Y-%m-%dT%H:%M:%S', '2024-03-30 08:00:00', '+' || (i / 3) || ' minutes', '+' || (i % 3) || ' seconds'), " +
      "CASE i % 6 WHEN 0 THEN 60 WHEN 1 THEN 120 WHEN 2 THEN -300 WHEN 3 THEN 540 WHEN 4 THEN 0 END, " +
      "CASE i % 3 WHEN 0 THEN 'Canon EOS R5' WHEN 1 THEN 'Nikon Z6' ELSE 'Apple iPhone 15' END, 'now', 'now' " +
      "FROM (SELECT i, CASE i % 2 WHEN 0 THEN printf('IMG_%05d.JPG', i) ELSE printf('DSC%05d Trip.jpg', i) END AS name FROM n)",
    [CHILDREN, FOLDER, FOLDER],
  );
  await execute(
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
      "INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) " +
      "SELECT '/lib/f' || (i % 100) || '/IMG_' || i || '.jpg', 'IMG_' || i || '.jpg', 0, '/lib/f' || (i % 100), 'now', 'now' FROM n",
    [OTHERS],
  );
  console.log(
    `library: ${CHILDREN} photos in ${FOLDER}, ${OTHERS} elsewhere, generated in ` +
      `${((performance.now() - started) / 1000).toFixed(1)} s`,
  );

  const log = console.log;
  console.log = () => {};
  let items;
  const folderTimes = [];
  items = (await queryFolder(FOLDER)).items; // warm-up
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    items = (await queryFolder(FOLDER)).items;
    folderTimes.push(performance.now() - t0);
  }
  console.log = log;
  print(
    `queryFolder (${items.length} children)`,
    folderTimes,
    `${items.length} items`,
  );

  const sql =
    `SELECT ${PHOTO_SELECT} FROM photos p WHERE p.parent_path = ? ` +
    "ORDER BY p.is_folder DESC, p.filename COLLATE NOCASE ASC LIMIT ?";
  await measure("  the bare db_select round trip (no mapping)", async () => {
    const rows = await dbSelect(sql, [FOLDER, ITEMS_MAX + 1]);
    return `${rows.length} rows`;
  });

  // The same statement in the sqlite3 shell on the same file: the engine's own time for it.
  try {
    const literal = sql
      .replace("?", `'${FOLDER}'`)
      .replace("?", String(ITEMS_MAX + 1));
    const script = [".timer on", ".mode json", ".output /dev/null"]
      .concat(Array.from({ length: RUNS }, () => `${literal};`))
      .join("\n");
    const out = execFileSync(
      "sqlite3",
      ["-readonly", join(ipc.dataDir, "korvo.db")],
      {
        input: script,
        encoding: "utf8",
      },
    );
    const times = [...out.matchAll(/Run Time: real ([\d.]+)/g)].map(
      (m) => Number(m[1]) * 1000,
    );
    print(
      "  peer: the same statement in the sqlite3 shell (JSON)",
      times,
      "engine and output",
    );
  } catch (e) {
    console.log(
      `  peer: sqlite3 shell not available (${e.message.split("\n")[0]})`,
    );
  }

  const overrides = new Map();
  const first = [];
  const change = [];
  let result = suggestionChain(items, overrides, "yyyy-MM-dd HH.mm"); // warm-up
  for (let i = 0; i < RUNS; i++) {
    let t0 = performance.now();
    result = suggestionChain(items, overrides, "yyyy-MM-dd HH.mm");
    first.push(performance.now() - t0);
    // A template change: statuses and groups stay, every name is computed again.
    t0 = performance.now();
    buildSuggestionsMap(result.ready, result.groups, {
      ...result.options,
      template: i % 2 ? "yyyyMMdd_HHmmss" : "yyyy-MM-dd HH.mm.ss",
    });
    change.push(performance.now() - t0);
  }
  print(
    `suggestion chain (${items.length} photos)`,
    first,
    `${result.groups.size} groups, ${result.ready.length} ready, ${result.suggestions.size} names`,
  );
  print("  template change (every name again)", change);

  const format = new Intl.DateTimeFormat("en-GB", {
    timeZone: "UTC",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
  const dates = items.map((item) => parseISOInZone(item.takenAt, "UTC"));
  await measure(
    `  peer: Intl.DateTimeFormat of the ${dates.length} dates alone`,
    async () => {
      let n = 0;
      for (const d of dates) n += format.format(d).length;
      return `${n} characters`;
    },
  );
  console.log(loadAverage());
} finally {
  await ipc.close();
  await vite.close();
}
