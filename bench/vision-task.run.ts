// The body of bench/vision-task.mjs: one library of generated JPEGs and the bench models (see
// vision-models.py); the analysis task run until it idles, beside ai_process_photo called
// directly on the same photos, three in flight, with its own thumbnail cache keys, and beside
// the Python pipeline over the same photos and models (vision-peer.py), the peer of the goal.
import { execFileSync } from "node:child_process";
import { copyFile, mkdir, readdir, rm, writeFile } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import pLimit from "p-limit";
import { it } from "vitest";
import {
  aiLoadModel,
  aiProcessPhoto,
  aiUnloadModel,
  float32ToBytes,
} from "$lib/bridge";
import { korvoIpcPath, startKorvoIpc } from "$lib/bridge/testing";
import { execute, query } from "$lib/db/client";
import { initDatabase } from "$lib/db/migrations";
import { open } from "$lib/platform/dialog";
import {
  FACE_DETECTION_THRESHOLD,
  SIGLIP_TAG_MAX,
  SIGLIP_TAG_THRESHOLD,
} from "$lib/app/config";
import { VISION_MODEL_FILES, visionTask } from "$lib/ai/vision-task";
import type { Yield } from "$lib/tasks";

const COUNT = Number(process.env.VISION_PHOTOS ?? 200);
const SIZE = process.env.VISION_SIZE ?? "1600x1200";
const TAGS = 1000;
const MODELS = process.env.VISION_MODELS as string;

function generator(seed: number) {
  let s = seed >>> 0;
  return () => (s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32 - 0.5;
}

it("analyses generated photos", async () => {
  const resources = join(tmpdir(), `korvo-bench-resources-${process.pid}`);
  await mkdir(resources, { recursive: true });
  const random = generator(28);
  await writeFile(
    join(resources, "tag-vocab.json"),
    JSON.stringify(Array.from({ length: TAGS }, (_, k) => `tag${k}`)),
  );
  await writeFile(
    join(resources, "tag-embeddings.bin"),
    float32ToBytes(Array.from({ length: TAGS * 768 }, random)),
  );
  // The photos lie in a folder the user granted, through the scripted folder picker.
  const photos = join(resources, "photos");
  await writeFile(join(resources, "answers.json"), JSON.stringify([photos]));
  const ipc = await startKorvoIpc({
    env: {
      KORVO_RESOURCE_DIR: resources,
      KORVO_DIALOG_ANSWERS: join(resources, "answers.json"),
    },
  });
  try {
    await open({ directory: true, recursive: true });
    await initDatabase();
    const models = join(ipc.dataDir, "models");
    for (const file of VISION_MODEL_FILES) {
      await mkdir(dirname(join(models, file)), { recursive: true });
      await copyFile(join(MODELS, file), join(models, file));
    }
    execFileSync(join(dirname(korvoIpcPath()), "korvo-make-photos"), [
      photos,
      "--count",
      String(COUNT),
      "--size",
      SIZE,
    ]);
    const names = (await readdir(photos)).sort();
    for (const [k, name] of names.entries()) {
      const at = new Date(
        Date.parse("2026-01-01T00:00:00Z") + k * 1000,
      ).toISOString();
      await execute(
        "INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, modified_at, " +
          "created_at, updated_at) VALUES (?, ?, 0, ?, ?, ?, ?, ?)",
        [join(photos, name), name, photos, "image/jpeg", at, at, at],
      );
    }

    // End to end: from the first step of the task to its first idle step, loading included.
    const controller = new AbortController();
    const start = performance.now();
    const body = visionTask(undefined, controller.signal);
    let steps = 0;
    for (;;) {
      const step = await body.next();
      if (step.done) break;
      const value: Yield = step.value;
      if (typeof value === "object" && value !== null && "processed" in value)
        steps++;
      if (value === undefined && steps > 0) break;
    }
    const task = performance.now() - start;
    controller.abort();
    await body.return();
    const stored = (
      await query<{ n: number }>(
        "SELECT COUNT(*) AS n FROM photos_ai",
        [],
        ["n"],
      )
    )[0]?.n;
    const faces = (
      await query<{ n: number }>("SELECT COUNT(*) AS n FROM faces", [], ["n"])
    )[0]?.n;

    // Direct: the same three models loaded, ai_process_photo three at a time, nothing stored.
    const directStart = performance.now();
    const [siglipId, yunetId, sfaceId] = (await Promise.all(
      VISION_MODEL_FILES.map((file) => aiLoadModel(join(models, file))),
    )) as [string, string, string];
    const limit = pLimit(3);
    await Promise.all(
      names.map((name, k) =>
        limit(() =>
          aiProcessPhoto({
            sourcePath: join(photos, name),
            mtime: `direct-${k}`,
            siglipId,
            yunetId,
            sfaceId,
            faceThreshold: FACE_DETECTION_THRESHOLD,
            numTags: TAGS,
            tagThreshold: SIGLIP_TAG_THRESHOLD,
            maxTags: SIGLIP_TAG_MAX,
          }),
        ),
      ),
    );
    const direct = performance.now() - directStart;
    for (const id of [siglipId, yunetId, sfaceId]) await aiUnloadModel(id);

    // The peer: the same models and photos through ONNX Runtime from Python (vision-peer.py).
    const peer = JSON.parse(
      execFileSync(
        process.env.VISION_PYTHON as string,
        [
          process.env.VISION_PEER as string,
          MODELS,
          join(resources, "tag-embeddings.bin"),
          ...names.map((name) => join(photos, name)),
        ],
        { encoding: "utf8", maxBuffer: 1 << 20 },
      ),
    ) as {
      seconds: number;
      faces: number;
      threads: number;
      onnxruntime: string;
    };
    const python = peer.seconds * 1000;

    const rate = (ms: number) => (names.length / ms) * 1000;
    const ratio = rate(task) / rate(direct);
    const against = task / python;
    console.log(
      `load average ${loadavg()
        .map((l) => l.toFixed(1))
        .join(
          " ",
        )}; ${names.length} photos ${SIZE}, models: ${process.env.VISION_MODELS_KIND}\n` +
        `  task end to end: ${rate(task).toFixed(2)} photos/s (${(task / 1000).toFixed(1)} s; ` +
        `${stored} analysed, ${faces} faces, ${steps} progress steps)\n` +
        `  ai_process_photo direct, 3 in flight: ${rate(direct).toFixed(2)} photos/s ` +
        `(${(direct / 1000).toFixed(1)} s)\n` +
        `  end to end / direct ${(ratio * 100).toFixed(0)}%\n` +
        `  Python pipeline (ONNX Runtime ${peer.onnxruntime}, ${peer.threads} intra-op threads, 3 in flight): ` +
        `${rate(python).toFixed(2)} photos/s (${(python / 1000).toFixed(1)} s; ${peer.faces} faces)\n` +
        `  task time / Python's ${against.toFixed(2)}x (goal ≤ 1.2: ${against <= 1.2 ? "holds" : "fails"})`,
    );
  } finally {
    await ipc.close();
    await rm(resources, { recursive: true, force: true });
  }
});
