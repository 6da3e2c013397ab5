#!/usr/bin/env node
// The analysis task over generated photos (korvo-make-photos) with generated models of about
// the real models' cost under the real file names (bench/vision-models.py), end to end through
// visionTask against korvo-ipc, beside ai_process_photo called directly with three in flight on
// the same photos, and beside the same models run from Python by ONNX Runtime with three photos
// in flight (vision-peer.py, the goal's peer; see vision-task.run.ts). Prints photos per second
// for each and the task's time against Python's.
//
//   node bench/vision-task.mjs [photos, default 200] [size, default 1600x1200]
//
// korvo-ipc and korvo-make-photos are taken from $KORVO_IPC's folder or native/build; the
// models are written with deps/venv/bin/python.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BENCH, TOP, runInApp } from "./run-in-app.mjs";

process.env.KORVO_IPC ??= `${TOP}native/build/korvo-ipc`;
process.env.VISION_PHOTOS = process.argv[2] ?? "200";
process.env.VISION_SIZE = process.argv[3] ?? "1600x1200";
const models = mkdtempSync(join(tmpdir(), "korvo-bench-models-"));
execFileSync(
  `${TOP}deps/venv/bin/python`,
  [`${BENCH}vision-models.py`, models],
  {
    stdio: "inherit",
  },
);
process.env.VISION_MODELS = models;
process.env.VISION_PYTHON = `${TOP}deps/venv/bin/python`;
process.env.VISION_PEER = `${BENCH}vision-peer.py`;
process.env.VISION_MODELS_KIND =
  "generated, about the real cost (vision-models.py)";

try {
  await runInApp("test", {
    environment: "node",
    include: ["vision-task.run.ts"],
    testTimeout: 3_600_000,
    silent: false,
    // The task's per-photo timing lines would bury the figures.
    onConsoleLog: (log) => !/^\[faces\] .*: \d+ faces? \|/.test(log),
  });
} finally {
  rmSync(models, { recursive: true, force: true });
}
