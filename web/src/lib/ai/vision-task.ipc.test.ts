// The analysis task against korvo-ipc with generated models and a library of real PNG photos.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { aiSiglipEmbedImage, aiLoadModel, setTransport, type Transport } from '$lib/bridge';
import { korvoIpcAvailable } from '$lib/bridge/testing';
import { query } from '$lib/db/client';
import type { Yield } from '$lib/tasks';
import { openVisionLibrary, pngOf, testModel, type VisionLibrary } from './vision-testing';
import {
  countUnprocessedPhotos,
  isFkConstraintError,
  queryUnprocessedPhotos,
  visionSettled,
  visionTask,
} from './vision-task';

/** Runs the body until `stop` holds for a yielded value (or the body ends); all yields kept. */
async function drive(
  body: AsyncGenerator<Yield, void, void>,
  stop: (value: Yield, all: Yield[]) => boolean,
): Promise<Yield[]> {
  const all: Yield[] = [];
  for (;;) {
    const step = await body.next();
    if (step.done) return all;
    all.push(step.value);
    if (stop(step.value, all)) return all;
  }
}

const idle = (v: Yield) => v === undefined;
const progress = (ys: Yield[]) =>
  ys.filter(
    (y): y is { processed: number; total: number; detail: string } =>
      typeof y === 'object' && y !== null && 'processed' in y,
  );

async function analysed(): Promise<string[]> {
  return (
    await query<{ path: string }>('SELECT path FROM photos_ai ORDER BY path', [], ['path'])
  ).map((r) => r.path.split('/').pop() as string);
}

async function tagsOf(): Promise<(string | null)[]> {
  return (await query<{ tags: string | null }>('SELECT tags FROM photos_ai', [], ['tags'])).map(
    (r) => r.tags,
  );
}

/** A matrix whose row 0 is the photos' own embedding (all photos share one picture). */
async function matrixFor(lib: VisionLibrary): Promise<number[][]> {
  const id = await aiLoadModel(testModel('siglip-visual/model.onnx'));
  const thumb = await lib.ipc.transport('image_resize_to_bytes', {
    sourcePath: (await lib.addPhotos(['probe.png']))[0],
    mtime: 'probe',
  });
  await lib.ipc.transport('db_execute', {
    sql: "DELETE FROM photos WHERE filename = 'probe.png'",
    params: [],
  });
  const e = await aiSiglipEmbedImage(id, thumb as number[]);
  return [e, e.map((x) => -x), e];
}

const names = (n: number, from = 0) =>
  Array.from({ length: n }, (_, k) => `p${String(k + from).padStart(3, '0')}.png`);

describe.skipIf(!korvoIpcAvailable())('visionTask', () => {
  let lib: VisionLibrary | undefined;
  afterEach(async () => {
    vi.restoreAllMocks();
    await lib?.close();
    lib = undefined;
  });

  it('without a vocabulary analyses with no tags; a batch without faces clusters nothing', async () => {
    lib = await openVisionLibrary('detector/empty.onnx');
    await lib.writeTags(undefined, [new Array(768).fill(0.03)]);
    await lib.addPhotos(names(4));
    const warn = vi.spyOn(console, 'warn');
    const controller = new AbortController();
    const body = visionTask(undefined, controller.signal);
    const ys = await drive(body, (v, all) => idle(v) && progress(all).length > 0);
    expect(ys[0]).toBe('Loading AI models…');
    expect(ys).not.toContain('Clustering faces…');
    expect(warn).toHaveBeenCalledWith('[faces] Tag vocabulary unavailable, skipping auto-tagging');
    expect(await analysed()).toEqual(names(4));
    expect(await tagsOf()).toEqual([null, null, null, null]);
    controller.abort();
    await body.return();
  });

  it('analyses 120 photos in batches of 50, newest first, and leaves a failed one for the next run', async () => {
    lib = await openVisionLibrary();
    await lib.writeTags(['sky'], await matrixFor(lib));
    const all = await lib.addPhotos(names(120), (name) =>
      name === 'p070.png' ? new Uint8Array([1, 2, 3]) : pngOf(64, 48),
    );
    expect((await queryUnprocessedPhotos(2)).map((p) => p.filename)).toEqual([
      'p119.png',
      'p118.png',
    ]);
    const loads: string[] = [];
    const inner: Transport = setTransport((cmd, args) => {
      if (cmd === 'ai_load_model' || cmd === 'ai_unload_model') loads.push(cmd);
      return inner(cmd, args);
    });
    try {
      const controller = new AbortController();
      const body = visionTask(undefined, controller.signal);
      const ys = await drive(body, (v, all) => idle(v) && progress(all).length > 0);
      const steps = progress(ys);
      // One step per photo in batch order; jobs finish out of order, so the count may jump.
      const counts = steps.map((s) => s.processed);
      expect(counts).toHaveLength(120);
      expect(counts.every((n, k) => k === 0 || n >= (counts[k - 1] as number))).toBe(true);
      expect([counts[49], counts[99], counts[119]]).toEqual([50, 100, 120]);
      expect(new Set(steps.map((s) => s.total))).toEqual(new Set([120]));
      // Clustering after each of the three batches, which all found faces.
      expect(ys.filter((y) => y === 'Clustering faces…')).toHaveLength(3);
      // The detail is the file name of the latest job started, here one of the newest batch.
      expect(Number(steps[0]!.detail.slice(1, 4))).toBeGreaterThanOrEqual(70);
      expect(steps.at(-1)!.detail).toMatch(/^p0[0-1]\d\.png$/);
      const done = await analysed();
      expect(done).toHaveLength(119);
      expect(done).not.toContain('p070.png');
      expect(new Set(await tagsOf())).toEqual(new Set(['["sky"]']));
      expect(
        (
          await query(
            'SELECT id FROM faces WHERE person_id IS NULL AND bbox_w * bbox_h >= 0.003',
            [],
            ['id'],
          )
        ).length,
      ).toBe(0);
      expect((await query('SELECT id FROM people', [], ['id'])).length).toBeGreaterThan(0);

      // The failed photo is left out of this run's counts: the task idles instead of retrying.
      expect(await countUnprocessedPhotos()).toBe(1);
      expect(await drive(body, idle)).toEqual([undefined]);
      controller.abort();
      await body.return();
      expect(loads).toEqual([
        'ai_load_model',
        'ai_load_model',
        'ai_load_model',
        'ai_unload_model',
        'ai_unload_model',
        'ai_unload_model',
      ]);

      // A new run tries it again.
      const again = visionTask(undefined, new AbortController().signal);
      const second = progress(await drive(again, (v, all) => idle(v) && progress(all).length > 0));
      expect(second).toEqual([{ processed: 1, total: 1, detail: 'p070.png' }]);
      await again.return();
      expect(all).toHaveLength(120);
    } finally {
      setTransport(inner);
    }
  }, 120_000);

  it('a photo added during a pass raises the total at the next batch', async () => {
    lib = await openVisionLibrary('detector/empty.onnx');
    await lib.writeTags(undefined, [new Array(768).fill(0.03)]);
    await lib.addPhotos(names(55));
    const controller = new AbortController();
    const body = visionTask(undefined, controller.signal);
    let added = false;
    const ys = await drive(body, (v, all) => {
      if (!added && progress(all).length === 1) {
        added = true;
        void lib!.addPhotos(['late.png']);
      }
      return idle(v) && progress(all).length > 0;
    });
    const totals = progress(ys).map((s) => s.total);
    expect(totals[0]).toBe(55);
    expect(totals[totals.length - 1]).toBe(56);
    expect(progress(ys).at(-1)!.processed).toBe(56);
    controller.abort();
    await body.return();
  }, 60_000);

  it('stopping while photos are analysed stores nothing of them and unloads the models', async () => {
    lib = await openVisionLibrary();
    await lib.writeTags(['sky'], await matrixFor(lib));
    await lib.addPhotos(names(6));
    const controller = new AbortController();
    const log = vi.spyOn(console, 'log');
    // Turned off while the first analysis is under way.
    const inner: Transport = setTransport((cmd, args) => {
      const reply = inner(cmd, args);
      if (cmd === 'ai_process_photo' && !controller.signal.aborted) controller.abort();
      return reply;
    });
    try {
      const body = visionTask(undefined, controller.signal);
      const ys = await drive(body, (v) => typeof v === 'object' && v !== null);
      await body.return();
      await visionSettled();
      expect(progress(ys)).toEqual([]);
      expect(await analysed()).toEqual([]);
      expect(await query('SELECT id FROM faces', [], ['id'])).toEqual([]);
      expect(log).toHaveBeenCalledWith('[faces] Models unloaded');
    } finally {
      setTransport(inner);
    }
  });

  it('a model that cannot be loaded ends the task with its failure', async () => {
    lib = await openVisionLibrary();
    await lib.ipc.transport('ai_delete_models', {});
    const body = visionTask(undefined, new AbortController().signal);
    await expect(drive(body, () => false)).rejects.toBeTruthy();
  });
});

describe('isFkConstraintError', () => {
  it.each([
    ['Execute error: FOREIGN KEY constraint failed', true],
    [new Error('Execute error: FOREIGN KEY constraint failed'), true],
    ['Execute error: UNIQUE constraint failed', false],
    [undefined, false],
  ])('%j → %s', (e, want) => {
    expect(isFkConstraintError(e)).toBe(want);
  });
});
