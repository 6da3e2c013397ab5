#!/usr/bin/env node
// Magic Rename's batch: 2,000 generated files in a granted folder renamed through the rename
// state's handleRename on the real native commands (korvo-ipc), beside a client making the same
// native calls per file directly (existence test, rename, row update; 20 in flight), and plain
// fs renames in a loop by node as the floor. Prints renames per second of each.
//
//   node bench/rename-batch.mjs [--files 2000] [--runs 3]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc. The goal: handleRename within 2x of the
// direct client.
import { runInApp } from "./run-in-app.mjs";
import { loadAverage } from "./machine.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}

process.env.RENAME_BENCH_FILES = option("files", "2000");
process.env.RENAME_BENCH_RUNS = option("runs", "3");

await runInApp(
  "benchmark",
  {
    environment: "jsdom",
    benchmark: { include: ["rename-batch.svelte.bench.ts"] },
    testTimeout: 0,
    hookTimeout: 0,
  },
  { browser: true },
);
console.log(loadAverage());
