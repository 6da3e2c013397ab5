#!/usr/bin/env node
// Face clustering at 2,500, 5,000 and 10,000 generated faces (128 values; tight groups of
// varied size, one holding half the faces, scattered singletons) through the real clusterFaces
// against korvo-ipc, beside a bare pass of the same n² cosine distances, with the longest
// stretch the thread was held during the run (see clustering.run.ts).
//
//   node bench/clustering.mjs [sizes, e.g. 2500,5000]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc.
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const WEB = fileURLToPath(new URL("../web/", import.meta.url));
const BENCH = fileURLToPath(new URL(".", import.meta.url));
const require = createRequire(`${WEB}package.json`);
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

const { startVitest } = await load("vitest/node");
const { loadConfigFromFile } = await load("vite");

process.env.KORVO_IPC ??= fileURLToPath(
  new URL("../native/build/korvo-ipc", import.meta.url),
);
process.env.CLUSTER_SIZES = process.argv[2] ?? "2500,5000,10000";
process.chdir(WEB);
const app = await loadConfigFromFile(
  { command: "serve", mode: "test" },
  `${WEB}vite.config.ts`,
);
const vitest = await startVitest(
  "test",
  [],
  { root: WEB, config: false, run: true, watch: false },
  {
    plugins: app.config.plugins,
    define: app.config.define,
    server: { fs: { allow: [WEB, BENCH] } },
    test: {
      environment: "node",
      dir: BENCH,
      include: ["clustering.run.ts"],
      testTimeout: 3_600_000,
      silent: false,
    },
  },
);
await vitest?.close();
