// The measuring half of bench/rename-batch.mjs (run through it): see there.
import { bench, describe } from "vitest";
import { mkdir, readdir, rename, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { flushSync } from "svelte";
import { invoke } from "$lib/bridge";
import { execute } from "$lib/db/client";
import { openGrantedFolder } from "$lib/fs/testing";
import { queryFolder } from "$lib/items/browse-query";
import { Source } from "$lib/items/Source.svelte";
import { RenameState } from "$lib/views/RenamePage/RenameState.svelte";

const FILES = Number(process.env.RENAME_BENCH_FILES ?? 2000);
const RUNS = Number(process.env.RENAME_BENCH_RUNS ?? 3);
const IN_FLIGHT = 20;

const pad = (i: number) => String(i).padStart(5, "0");

/** FILES photos named by a camera counter, one a second, each with its row. */
async function generate(dir: string) {
  await mkdir(dir, { recursive: true });
  for (let i = 0; i < FILES; i++)
    await writeFile(join(dir, `IMG_${pad(i)}.JPG`), `photo ${i}`);
  await execute(
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) " +
      "INSERT INTO photos (path, filename, is_folder, parent_path, camera, taken_at, " +
      "taken_at_offset, created_at, updated_at) " +
      "SELECT ? || '/' || printf('IMG_%05d.JPG', i), printf('IMG_%05d.JPG', i), 0, ?, 'Bench Cam', " +
      "strftime('%Y-%m-%dT%H:%M:%S', '2024-07-04 08:00:00', '+' || i || ' seconds'), 0, 'then', 'then' FROM n",
    [FILES, dir, dir],
  );
}

async function check(dir: string) {
  const names = await readdir(dir);
  if (names.length !== FILES)
    throw new Error(`${dir}: ${names.length} files, not ${FILES}`);
  if (names.some((n) => n.startsWith("IMG_")))
    throw new Error(`${dir}: files left unrenamed`);
}

function report(label: string, times: number[]) {
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)] as number;
  console.log(
    `${label.padEnd(58)} median ${(median / 1000).toFixed(2).padStart(6)} s   ` +
      `${Math.round((FILES * 1000) / median)
        .toLocaleString("en")
        .padStart(7)} renames/s`,
  );
  return median;
}

async function viaHandleRename(dir: string) {
  const log = console.log;
  console.log = () => {};
  const source = new Source(() => queryFolder(dir));
  const prefs: Record<string, string> = {
    renameTemplate: "yyyy-MM-dd HH.mm.ss",
  };
  const preferences = {
    get: (k: string) => prefs[k],
    set: (k: string, v: string) => (prefs[k] = v),
  } as never;
  let state!: RenameState;
  const stop = $effect.root(() => {
    state = new RenameState(() => source.items, preferences, source);
  });
  while (source.items.length < FILES)
    await new Promise((r) => setTimeout(r, 20));
  flushSync();
  if (state.suggestions.size !== FILES)
    throw new Error(`${state.suggestions.size} suggestions`);
  const t0 = performance.now();
  await state.handleRename();
  const elapsed = performance.now() - t0;
  console.log = log;
  if (state.errorCount > 0)
    throw new Error(`${state.errorCount} renames failed`);
  stop();
  source.destroy();
  return elapsed;
}

/** The same three native calls per file, IN_FLIGHT at once, with nothing of the page around. */
async function viaDirectCalls(dir: string) {
  const names = (await readdir(dir)).sort();
  let next = 0;
  const t0 = performance.now();
  async function worker() {
    while (next < names.length) {
      const i = next++;
      const oldPath = join(dir, names[i] as string);
      const newName = `renamed ${pad(i)}.JPG`;
      const newPath = join(dir, newName);
      if (await invoke("plugin:fs|exists", { path: newPath }))
        throw new Error("taken");
      await invoke("plugin:fs|rename", { oldPath, newPath });
      await execute(
        "UPDATE photos SET path = ?, filename = ?, updated_at = ? WHERE path = ?",
        [newPath, newName, new Date().toISOString(), oldPath],
      );
    }
  }
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  return performance.now() - t0;
}

async function viaNodeFs(dir: string) {
  const names = (await readdir(dir)).sort();
  const t0 = performance.now();
  for (let i = 0; i < names.length; i++)
    await rename(
      join(dir, names[i] as string),
      join(dir, `renamed ${pad(i)}.JPG`),
    );
  return performance.now() - t0;
}

describe("rename batch", () => {
  bench(
    "handleRename beside the direct client and node fs",
    async () => {
      const folder = await openGrantedFolder({ database: true });
      try {
        const cases: [string, (dir: string) => Promise<number>][] = [
          ["handleRename on korvo-ipc (20 in flight)", viaHandleRename],
          [
            "peer: the same native calls per file, direct (20 in flight)",
            viaDirectCalls,
          ],
          ["floor: node fs.rename in a loop", viaNodeFs],
        ];
        console.log(`renaming ${FILES} files, ${RUNS} runs each`);
        const medians: number[] = [];
        for (const [label, run] of cases) {
          const times: number[] = [];
          for (let r = 0; r < RUNS; r++) {
            const dir = join(folder.root, `${run.name}-${r}`);
            await generate(dir);
            times.push(await run(dir));
            await check(dir);
            await rm(dir, { recursive: true });
            await execute("DELETE FROM photos WHERE parent_path = ?", [dir]);
          }
          medians.push(report(label, times));
        }
        console.log(
          `handleRename / direct client: ${((medians[0] as number) / (medians[1] as number)).toFixed(2)}x (goal: within 2x)`,
        );
      } finally {
        await folder.close();
      }
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 },
  );
});
