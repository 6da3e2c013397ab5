#!/usr/bin/env node
// Moving the current item through 10,000 and 20,000 items with the front end's Selection (see
// selection.svelte.bench.ts), beside the least work any selection model does per move. Runs
// with the app's compiler settings and aliases, in jsdom, through vitest's benchmark mode.
//
//   node bench/selection.mjs
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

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
      benchmark: { include: ["*.bench.ts"] },
    },
  },
);
await vitest?.close();
