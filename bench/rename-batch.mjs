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
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}

process.env.RENAME_BENCH_FILES = option("files", "2000");
process.env.RENAME_BENCH_RUNS = option("runs", "3");

const WEB = fileURLToPath(new URL("../web/", import.meta.url));
const BENCH = fileURLToPath(new URL(".", import.meta.url));
const require = createRequire(`${WEB}package.json`);
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

const { startVitest } = await load("vitest/node");
const { loadConfigFromFile } = await load("vite");

// SvelteKit takes the working directory as the project root.
process.chdir(WEB);
const app = await loadConfigFromFile(
  { command: "serve", mode: "test" },
  `${WEB}vite.config.ts`,
);
const vitest = await startVitest(
  "benchmark",
  [],
  { root: WEB, config: false, run: true, watch: false },
  {
    plugins: app.config.plugins,
    define: app.config.define,
    resolve: { conditions: ["browser"] },
    server: { fs: { allow: [WEB, BENCH] } },
    test: {
      environment: "jsdom",
      dir: BENCH,
      benchmark: { include: ["rename-batch.svelte.bench.ts"] },
      testTimeout: 0,
      hookTimeout: 0,
    },
  },
);
await vitest?.close();
