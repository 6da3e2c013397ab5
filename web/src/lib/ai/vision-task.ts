/**
 * The photo-analysis task ("vision"): loads the three models, analyses the photos that have
 * no analysis yet, newest first and a few at a time, stores their results and tags, and groups
 * new faces into people between batches. Stopping the task unloads the models.
 */
import pLimit from 'p-limit';
import { messageOf, Result, type App } from '@korvo/core';
import {
  AI_PIPELINE_BATCH_SIZE,
  AI_PIPELINE_CONCURRENCY,
  FACE_DETECTION_THRESHOLD,
  SIGLIP_TAG_MAX,
  SIGLIP_TAG_THRESHOLD,
} from '$lib/app/config';
import { aiLoadModel, aiModelsPath, aiProcessPhoto, aiUnloadModel } from '$lib/bridge';
import type { SqlParam } from '$lib/bridge';
import { query, queryOne } from '$lib/db/client';
import { clusterFaces } from '$lib/faces/clustering';
import { deduplicateFaces } from '$lib/faces/db';
import { VISION_PROCESSABLE_SQL_IN } from '$lib/items/file-type';
import type { TaskFn, Yield } from '$lib/tasks';
import { loadTagVocabulary, persistAiResults, writePhotoTags } from './results';

/** One photo to analyse. */
export interface AiQueueItem {
  path: string;
  filename: string;
  modifiedAt: string;
}

/** The three model files, relative to the models directory: image, detector, embedder. */
export const VISION_MODEL_FILES = [
  'siglip-visual/model.onnx',
  'face-detection/face_detection_yunet_2023mar.onnx',
  'face-recognition/face_recognition_sface_2021dec.onnx',
] as const;

const UNPROCESSED =
  'FROM photos p LEFT JOIN photos_ai a ON p.path = a.path WHERE p.is_folder = 0 AND ' +
  `p.mime_type IN ${VISION_PROCESSABLE_SQL_IN} AND a.path IS NULL`;

/** Leaves out the given paths (one JSON parameter, so any number of them). */
function excluding(paths: ReadonlySet<string>): { sql: string; params: SqlParam[] } {
  if (paths.size === 0) return { sql: '', params: [] };
  return {
    sql: ' AND p.path NOT IN (SELECT value FROM json_each(?))',
    params: [JSON.stringify([...paths])],
  };
}

/** Unanalysed processable photos, newest first; `exclude` holds paths to leave out. */
export function queryUnprocessedPhotos(
  limit = AI_PIPELINE_BATCH_SIZE,
  exclude: ReadonlySet<string> = new Set(),
): Promise<AiQueueItem[]> {
  const ex = excluding(exclude);
  return query<AiQueueItem>(
    `SELECT p.path, p.filename, p.modified_at ${UNPROCESSED}${ex.sql} ORDER BY p.created_at DESC LIMIT ?`,
    [...ex.params, limit],
    ['path', 'filename', 'modifiedAt'],
  );
}

export async function countUnprocessedPhotos(
  exclude: ReadonlySet<string> = new Set(),
): Promise<number> {
  const ex = excluding(exclude);
  const row = await queryOne<{ count: number }>(
    `SELECT COUNT(*) as count ${UNPROCESSED}${ex.sql}`,
    ex.params,
    ['count'],
  );
  return row?.count ?? 0;
}

/** Whether a failure (an error's message or a plain rejection text) is a foreign-key one. */
export function isFkConstraintError(error: unknown): boolean {
  return messageOf(error).includes('FOREIGN KEY constraint failed');
}

/** The tag names of [index, score] pairs, in score order; unknown indexes and NaN are dropped. */
export function tagNames(
  scores: readonly [number, number][],
  vocabulary: readonly string[],
): string[] {
  const names: string[] = [];
  for (const [index, score] of scores) {
    if (typeof score !== 'number' || Number.isNaN(score)) continue;
    if (!Number.isInteger(index) || index < 0 || index >= vocabulary.length) continue;
    names.push(vocabulary[index] as string);
  }
  return names;
}

interface Models {
  siglipId: string;
  yunetId: string;
  sfaceId: string;
}

/** A job whose run was stopped while its analysis ran: nothing of it is stored. */
const CANCELLED: App.Error = { type: 'ai/cancelled', message: 'Analysis stopped' };

/** Analyses and stores one photo; the value is its number of faces. */
async function analysePhoto(
  item: AiQueueItem,
  models: Models,
  vocabulary: readonly string[],
  signal: AbortSignal,
): Promise<App.Result<number>> {
  const start = performance.now();
  let aiMs = 0;
  let dbMs = 0;
  let faces = 0;
  let tags: string[] = [];
  try {
    const result = await aiProcessPhoto({
      sourcePath: item.path,
      mtime: item.modifiedAt,
      ...models,
      faceThreshold: FACE_DETECTION_THRESHOLD,
      numTags: vocabulary.length,
      tagThreshold: SIGLIP_TAG_THRESHOLD,
      maxTags: SIGLIP_TAG_MAX,
    });
    aiMs = performance.now() - start;
    // On-device AI was turned off meanwhile: what is cleared must not come back.
    if (signal.aborted) return Result.error(CANCELLED);
    const persisting = performance.now();
    await persistAiResults(item.path, {
      embedding: result.embedding,
      phash: result.phash,
      faces: result.faces,
    });
    dbMs = performance.now() - persisting;
    faces = result.faces.length;
    tags = tagNames(result.tagScores, vocabulary);
  } catch (e) {
    if (isFkConstraintError(e)) {
      console.log(`[faces] Skipped ${item.filename} (photo removed during processing)`);
      return Result.error({ type: 'db/fk_constraint', message: 'Photo removed during processing' });
    }
    const message = messageOf(e);
    console.warn(`[faces] Failed to process ${item.filename}: ${message}`);
    return Result.error({ type: 'ai/process_failed', message });
  }
  const tagging = performance.now();
  try {
    await writePhotoTags(item.path, tags);
  } catch (e) {
    console.warn(`[tagging] Failed for ${item.filename}:`, e);
  }
  const tagsMs = performance.now() - tagging;
  const ms = (t: number) => Math.round(t);
  console.log(
    `[faces] ${item.filename}: ${faces} faces | total=${ms(performance.now() - start)}ms ` +
      `ai=${ms(aiMs)}ms db=${ms(dbMs)}ms tags=${ms(tagsMs)}ms`,
  );
  return Result.ok(faces);
}

// Work of every run that may still touch the library: analysis jobs and model unloading.
const unsettled = new Set<Promise<unknown>>();

function track<T>(work: Promise<T>): Promise<T> {
  unsettled.add(work);
  const forget = () => unsettled.delete(work);
  work.then(forget, forget);
  return work;
}

/**
 * Resolves once no run's analysis job or unloading is under way any more, e.g. after the task
 * was stopped and before its results are cleared.
 */
export async function visionSettled(): Promise<void> {
  while (unsettled.size > 0) await Promise.allSettled([...unsettled]);
}

interface RunState {
  models: Models;
  vocabulary: readonly string[];
  /** Paths that failed in this run: left out until the task runs again. */
  failed: Set<string>;
  signal: AbortSignal;
}

async function* pass(run: RunState): AsyncGenerator<Yield, void, void> {
  const { failed, signal } = run;
  const limit = pLimit(AI_PIPELINE_CONCURRENCY);
  let processed = 0;
  let facesFound = 0;
  let total = await countUnprocessedPhotos(failed);
  let latest = '';
  while (!signal.aborted) {
    const batch = await queryUnprocessedPhotos(AI_PIPELINE_BATCH_SIZE, failed);
    if (batch.length === 0) return;
    total = processed + (await countUnprocessedPhotos(failed));
    const jobs = batch.map((item) =>
      track(
        limit(async () => {
          if (signal.aborted) return;
          latest = item.filename;
          const result = await analysePhoto(item, run.models, run.vocabulary, signal);
          if (result.ok) facesFound += result.value;
          else if (result.error !== CANCELLED) failed.add(item.path);
          processed++;
        }),
      ),
    );
    for (const job of jobs) {
      await job;
      if (signal.aborted) return;
      yield { processed, total, detail: latest };
    }
    if (facesFound > 0) {
      yield 'Clustering faces…';
      try {
        console.log(`[faces] Clustering ${facesFound} new faces`);
        const removed = await deduplicateFaces();
        if (removed > 0) console.log(`[faces] Removed ${removed} duplicate faces`);
        await clusterFaces();
      } catch (e) {
        console.warn(`[faces] Face clustering failed: ${messageOf(e)}`);
      }
      facesFound = 0;
    }
  }
}

async function unloadModels(ids: readonly string[]): Promise<void> {
  for (const id of ids) {
    if (!id) continue;
    try {
      await aiUnloadModel(id);
    } catch (e) {
      console.warn(`[faces] Failed to unload ${id}: ${messageOf(e)}`);
    }
  }
  console.log('[faces] Models unloaded');
}

/** The task body: load, then analyse passes until stopped; the models are unloaded at the end. */
export const visionTask: TaskFn = async function* (_params, signal) {
  yield 'Loading AI models…';
  const dir = await aiModelsPath();
  const [siglipId, yunetId, sfaceId] = await Promise.all(
    VISION_MODEL_FILES.map((file) => aiLoadModel(`${dir}/${file}`)),
  );
  console.log('[faces] Models loaded');
  let vocabulary: readonly string[] = [];
  try {
    vocabulary = (await loadTagVocabulary()).names;
    console.log(`[faces] Tag vocabulary loaded: ${vocabulary.length} tags`);
  } catch {
    console.warn('[faces] Tag vocabulary unavailable, skipping auto-tagging');
  }
  const run: RunState = {
    models: { siglipId: siglipId ?? '', yunetId: yunetId ?? '', sfaceId: sfaceId ?? '' },
    vocabulary,
    failed: new Set(),
    signal,
  };
  try {
    while (!signal.aborted) {
      if ((await countUnprocessedPhotos(run.failed)) > 0) yield* pass(run);
      if (signal.aborted) break;
      yield;
    }
  } finally {
    await track(unloadModels([run.models.siglipId, run.models.yunetId, run.models.sfaceId]));
  }
};
