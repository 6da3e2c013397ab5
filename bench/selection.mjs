#!/usr/bin/env node
// Moving the current item through 10,000 and 20,000 items with the front end's Selection (see
// selection.svelte.bench.ts), beside the least work any selection model does per move. Runs
// with the app's compiler settings and aliases, in jsdom, through vitest's benchmark mode.
//
//   node bench/selection.mjs
import { runInApp } from "./run-in-app.mjs";
import { loadAverage } from "./machine.mjs";

await runInApp(
  "benchmark",
  {
    environment: "jsdom",
    benchmark: { include: ["selection.svelte.bench.ts"] },
  },
  { browser: true },
);
console.log(loadAverage());
