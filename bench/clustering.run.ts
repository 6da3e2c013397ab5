// The body of bench/clustering.mjs: one library per size, the real clusterFaces timed beside
// scikit-learn's DBSCAN over the same vectors (bench/clustering-peer.py), the groups it stored
// compared with scikit-learn's labels, and the longest gap between ticks of a 1 ms timer while
// clusterFaces runs (how long the thread was held at a stretch).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import { blobParam, float32ToBytes } from "$lib/bridge";
import { execute, query } from "$lib/db/client";
import { clusterFaces } from "$lib/faces/clustering";
import { openTestLibrary } from "$lib/search/testing";
import { childPids, cpuClock, loadAverage } from "./machine.mjs";

const TOP = process.env.KORVO_TOP as string;
const sizes = (process.env.CLUSTER_SIZES ?? "2500,5000,10000")
  .split(",")
  .map(Number);

function generator(seed: number) {
  let s = seed >>> 0;
  const uniform = () =>
    (s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const normal = () =>
    Math.sqrt(-2 * Math.log(uniform() + 1e-12)) *
    Math.cos(2 * Math.PI * uniform());
  return { uniform, normal };
}

/** Half the faces in one person, the rest in groups of 2 to 60, and 5% singletons. */
function faces(n: number): Float32Array[] {
  const { uniform, normal } = generator(n);
  const unit = (v: Float32Array) => {
    let s = 0;
    for (const x of v) s += x * x;
    return v.map((x) => x / Math.sqrt(s));
  };
  const around = (centre: Float32Array, spread: number) =>
    unit(centre.map((x) => x + normal() * spread));
  const random = () => unit(Float32Array.from({ length: 128 }, normal));
  const out: Float32Array[] = [];
  const big = random();
  while (out.length < n / 2) out.push(around(big, 0.03));
  const singles = Math.round(n * 0.05);
  while (out.length < n - singles) {
    const centre = random();
    const size = 2 + Math.floor(uniform() * 59);
    for (let k = 0; k < size && out.length < n - singles; k++)
      out.push(around(centre, 0.03));
  }
  while (out.length < n) out.push(random());
  // Shuffled, so the big person is met all along the walk.
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(uniform() * (i + 1));
    [out[i], out[j]] = [out[j] as Float32Array, out[i] as Float32Array];
  }
  return out;
}

/** Whether two labelings group the same faces (noise as noise), whatever the numbers. */
function samePartition(a: readonly number[], b: readonly number[]): boolean {
  if (a.length !== b.length) return false;
  const ab = new Map<number, number>();
  const ba = new Map<number, number>();
  for (let k = 0; k < a.length; k++) {
    const x = a[k] as number;
    const y = b[k] as number;
    if (x < 0 !== y < 0) return false;
    if (x < 0) continue;
    if ((ab.get(x) ?? y) !== y || (ba.get(y) ?? x) !== x) return false;
    ab.set(x, y);
    ba.set(y, x);
  }
  return true;
}

/** scikit-learn's DBSCAN over the same vectors in the same order (bench/clustering-peer.py). */
function scikitLearn(vectors: Float32Array[]): {
  ms: number;
  cpu: number;
  labels: number[];
} {
  const dir = mkdtempSync(join(tmpdir(), "korvo-bench-faces-"));
  try {
    const file = join(dir, "faces.f32");
    const all = new Float32Array(vectors.length * 128);
    vectors.forEach((v, k) => all.set(v, k * 128));
    writeFileSync(file, all);
    const out = execFileSync(
      join(TOP, "deps/venv/bin/python"),
      [join(TOP, "bench/clustering-peer.py"), file, "128"],
      { maxBuffer: 1 << 26, encoding: "utf8" },
    );
    const { seconds, cpu, labels } = JSON.parse(out) as {
      seconds: number;
      cpu: number;
      labels: number[];
    };
    return { ms: seconds * 1000, cpu, labels };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Processor time of this process's main thread so far, in ms (the scheduler's own count). */
function threadRunMs(): number {
  const stat = readFileSync(`/proc/self/task/${process.pid}/schedstat`, "utf8");
  return Number(stat.split(" ")[0]) / 1e6;
}

/**
 * Runs clusterFaces, timing it, its CPU seconds (this process and korvo-ipc's threads) and the
 * longest gap between ticks of a 1 ms timer: by the clock (`longest`), and by the processor
 * time the thread ran within a gap (`held`), which leaves out the time a busy machine kept it
 * waiting for a processor.
 */
async function timedRun(): Promise<{
  ms: number;
  cpu: number;
  longest: number;
  held: number;
}> {
  const clock = cpuClock(childPids("korvo-ipc"));
  let longest = 0;
  let held = 0;
  let last = performance.now();
  let lastRun = threadRunMs();
  const tick = () => {
    const now = performance.now();
    const run = threadRunMs();
    longest = Math.max(longest, now - last);
    held = Math.max(held, run - lastRun);
    last = now;
    lastRun = run;
  };
  const timer = setInterval(tick, 1);
  const start = performance.now();
  await clusterFaces();
  const ms = performance.now() - start;
  clearInterval(timer);
  tick();
  const cpu = clock();
  return { ms, cpu: cpu.self + cpu.running, longest, held };
}

it("clusters generated faces", async () => {
  for (const n of sizes) {
    const lib = await openTestLibrary();
    if (!lib) throw new Error("korvo-ipc is not built");
    await lib.add([{ path: "/bench/photo.jpg" }]);
    const vectors = faces(n);
    for (const [k, v] of vectors.entries())
      await execute(
        "INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h, embedding) VALUES (?, '/bench/photo.jpg', ?, 0, 0.1, 0.1, ?)",
        [`f${k}`, k / n, blobParam(float32ToBytes(v))],
      );

    const ours = await timedRun();
    const stored = await query<{ id: string; person: string | null }>(
      "SELECT id, person_id AS person FROM faces",
      [],
      ["id", "person"],
    );
    const person = new Map(stored.map((r) => [r.id, r.person]));
    const numbers = new Map<string, number>();
    const labels = vectors.map((_, k) => {
      const p = person.get(`f${k}`);
      if (!p) return -1;
      if (!numbers.has(p)) numbers.set(p, numbers.size);
      return numbers.get(p) as number;
    });
    // The analysis task's next run: only the faces left over (noise) take part again.
    const again = await timedRun();
    await lib.close();

    const peer = scikitLearn(vectors);
    const same = samePartition(labels, peer.labels);
    const ratio = ours.ms / peer.ms;
    const longest = Math.max(ours.longest, again.longest);
    const held = Math.max(ours.held, again.held);
    console.log(
      `${String(n).padStart(6)} faces: clusterFaces ${ours.ms.toFixed(0)} ms (${ours.cpu.toFixed(2)} s CPU), ` +
        `scikit-learn DBSCAN on the stored float32 vectors ${peer.ms.toFixed(0)} ms (${peer.cpu.toFixed(2)} s CPU), ` +
        `ratio ${ratio.toFixed(2)} (goal ≤ 1.0: ${ratio <= 1 ? "holds" : "fails"}), CPU ${(ours.cpu / peer.cpu).toFixed(2)}; ` +
        `${numbers.size} clusters, ${same ? "the same" : "NOT the same"} as scikit-learn's; ` +
        `longest stretch ${longest.toFixed(1)} ms (goal ≤ 50: ${longest <= 50 ? "holds" : "fails"}), ` +
        `the thread running ${held.toFixed(1)} ms of a stretch at most; ` +
        `the re-run over the ${labels.filter((l) => l < 0).length} faces left ${again.ms.toFixed(0)} ms; ` +
        loadAverage(),
    );
  }
});
