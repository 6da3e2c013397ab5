#!/usr/bin/env node
// Face clustering at 2,500, 5,000 and 10,000 generated faces (128 values; tight groups of
// varied size, one holding half the faces, scattered singletons) through the real clusterFaces
// against korvo-ipc, beside scikit-learn's DBSCAN on the same vectors as stored, 32-bit floats
// (eps 0.3, cosine, min_samples 3, brute force, one job, one BLAS thread; deps/venv from
// scripts/setup): wall and CPU seconds of both, the labels compared face by face, the longest
// stretch the thread was held during the run and the load average (see clustering.run.ts).
//
//   node bench/clustering.mjs [sizes, e.g. 2500,5000]
//
// korvo-ipc is $KORVO_IPC or native/build/korvo-ipc.
import { fileURLToPath } from "node:url";
import { TOP, runInApp } from "./run-in-app.mjs";

process.env.KORVO_IPC ??= fileURLToPath(
  new URL("../native/build/korvo-ipc", import.meta.url),
);
process.env.KORVO_TOP = TOP;
process.env.CLUSTER_SIZES = process.argv[2] ?? "2500,5000,10000";
await runInApp("test", {
  environment: "node",
  include: ["clustering.run.ts"],
  testTimeout: 3_600_000,
  silent: false,
});
