// The body of bench/clustering.mjs: one library per size, the real clusterFaces timed beside a
// bare n² pass of cosineDistance over the same vectors, and the longest gap between ticks of a
// 1 ms timer while clusterFaces runs (how long the thread was held at a stretch).
import { loadavg } from "node:os";
import { it } from "vitest";
import { blobParam, float32ToBytes } from "$lib/bridge";
import { execute } from "$lib/db/client";
import { clusterFaces } from "$lib/faces/clustering";
import { cosineDistance } from "$lib/faces/embedding";
import { openTestLibrary } from "$lib/search/testing";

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

function barePass(vectors: Float32Array[]): number {
  let within = 0;
  for (let i = 0; i < vectors.length; i++)
    for (let j = 0; j < vectors.length; j++)
      if (
        j !== i &&
        cosineDistance(
          vectors[i] as Float32Array,
          vectors[j] as Float32Array,
        ) <= 0.3
      )
        within++;
  return within;
}

it("clusters generated faces", async () => {
  const rows: string[] = [];
  let previous: number | undefined;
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

    let longest = 0;
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }, 1);
    const start = performance.now();
    await clusterFaces();
    const clustering = performance.now() - start;
    clearInterval(timer);
    longest = Math.max(longest, performance.now() - last);

    const bareStart = performance.now();
    barePass(vectors);
    const bare = performance.now() - bareStart;
    await lib.close();
    const growth = previous
      ? ` x${(clustering / previous).toFixed(2)} per doubling`
      : "";
    previous = clustering;
    rows.push(
      `${String(n).padStart(6)} faces: clusterFaces ${clustering.toFixed(0)} ms, bare n² pass ${bare.toFixed(0)} ms ` +
        `(ratio ${(clustering / bare).toFixed(2)}; goal ≤ 1.5)${growth}; longest stretch ${longest.toFixed(1)} ms (goal ≤ 100)`,
    );
  }
  console.log(
    `load average ${loadavg()
      .map((l) => l.toFixed(1))
      .join(" ")}\n${rows.join("\n")}`,
  );
});
