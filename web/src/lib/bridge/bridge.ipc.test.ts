// The bridge against the real native commands, through the korvo-ipc test program.
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, type TestContext } from 'vitest';
import {
  aiCheckModels,
  aiDeleteModels,
  aiDownloadModel,
  blobParam,
  dbExecute,
  dbExecuteBatch,
  dbSelect,
  extractExif,
  extractExifFromBytes,
  float32ToBytes,
  fsWatchStart,
  fsWatchStop,
  invoke,
  onAiDownloadProgress,
  onFsChange,
  type AiDownloadProgress,
  type FsChangeEvent,
} from '.';
import { afterMicrotasks, korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from './testing';
import { open } from '$lib/platform/dialog';

const STUB = / is not available in this build$/;

/** Skips the test while the native side still answers this command with its placeholder. */
async function requireCommand(ctx: TestContext, cmd: string, args: Record<string, unknown>) {
  try {
    await invoke(cmd, args);
  } catch (e) {
    if (typeof e === 'string' && STUB.test(e)) ctx.skip(`${cmd} is not built yet`);
  }
}

function waitFor<T>(predicate: () => T | undefined): Promise<T> {
  return new Promise((resolve) => {
    const tick = () => {
      const v = predicate();
      if (v !== undefined) resolve(v);
      else setTimeout(tick, 20);
    };
    tick();
  });
}

describe.skipIf(!korvoIpcAvailable())('bridge with korvo-ipc', () => {
  let ipc: KorvoIpc;

  let watched: string;

  beforeAll(async () => {
    watched = await mkdtemp(join(tmpdir(), 'korvo-watch-'));
    const answers = join(watched, 'answers.json');
    await writeFile(answers, JSON.stringify([watched]));
    ipc = await startKorvoIpc({
      env: { NO_PROXY: '*', no_proxy: '*', KORVO_DIALOG_ANSWERS: answers },
    });
  });
  afterAll(async () => {
    await ipc?.close();
    await rm(watched, { recursive: true, force: true });
  });

  describe('command routing', () => {
    it('rejects an unknown name with the text that repeats it as sent', async () => {
      await expect(invoke('db_select ', { sql: 'SELECT 1', params: [] })).rejects.toBe(
        'Command db_select  not found',
      );
      await expect(invoke('DB_SELECT')).rejects.toBe('Command DB_SELECT not found');
    });

    it('rejects missing and malformed arguments with the decoding text', async () => {
      await expect(invoke('db_select', {})).rejects.toBe(
        'invalid args `sql` for command `db_select`: command db_select missing required key sql',
      );
      await expect(invoke('db_select', { sql: 'SELECT 1' })).rejects.toBe(
        'invalid args `params` for command `db_select`: command db_select missing required key params',
      );
      await expect(
        invoke('ai_score_tags', { imageEmbedding: [1], numTags: -1, threshold: 0, maxTags: 1 }),
      ).rejects.toMatch(/^invalid args `numTags` for command `ai_score_tags`: /);
    });
  });

  describe('database commands', () => {
    it('always send params, so statements without parameters run', async (ctx) => {
      await requireCommand(ctx, 'db_select', { sql: 'SELECT 1', params: [] });
      await expect(dbSelect('SELECT 1, NULL')).resolves.toEqual([[1, null]]);
      await expect(dbExecute('CREATE TABLE IF NOT EXISTS empty (a)')).resolves.toBeTypeOf('number');
    });

    it('round-trip values, BLOB parameters and float bytes', async (ctx) => {
      await requireCommand(ctx, 'db_select', { sql: 'SELECT 1', params: [] });
      await dbExecuteBatch(
        'CREATE TABLE vals (b1, b0, n, i, neg, r, t, blob BLOB, vec BLOB); CREATE TABLE other (x)',
      );
      const changed = await dbExecute('INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)', [
        true,
        false,
        null,
        5,
        -5,
        1.5,
        'x',
        blobParam([0, 171]),
        blobParam(float32ToBytes([1, -2.5])),
      ]);
      expect(changed).toBe(1);
      const rows = await dbSelect('SELECT *, hex(blob), typeof(blob), typeof(r) FROM vals');
      expect(rows).toEqual([
        [1, 0, null, 5, -5, 1.5, 'x', '00ab', '0000803f000020c0', '00AB', 'blob', 'real'],
      ]);
      await expect(dbExecute('UPDATE vals SET t = ? WHERE i = ?', ['y', 99])).resolves.toBe(0);
    });

    it('reject with the native error strings', async (ctx) => {
      await requireCommand(ctx, 'db_select', { sql: 'SELECT 1', params: [] });
      await expect(dbSelect('SELEC 1')).rejects.toMatch(/^Prepare error: .*syntax error/);
      await expect(dbSelect('SELECT ?, ?', [1])).rejects.toBe(
        'Query error: Wrong number of parameters passed to query. Got 1, needed 2',
      );
      await expect(dbExecute('SELECT 1')).rejects.toBe(
        'Execute error: Execute returned results - did you mean to call query?',
      );
      await expect(dbExecuteBatch('SELECT 1; SELECT * FROM missing_table')).rejects.toMatch(
        /^Batch execute error: no such table: missing_table/,
      );
    });

    it('match replies to their calls when many are in flight', async (ctx) => {
      await requireCommand(ctx, 'db_select', { sql: 'SELECT 1', params: [] });
      const n = 40;
      const replies = await Promise.all(
        Array.from({ length: n }, (_, i) =>
          i % 5 === 0 ? dbSelect('SELEC').catch((e: string) => e) : dbSelect('SELECT ?', [i]),
        ),
      );
      replies.forEach((reply, i) => {
        if (i % 5 === 0) expect(reply).toMatch(/^Prepare error: /);
        else expect(reply).toEqual([[i]]);
      });
    });
  });

  describe('metadata commands', () => {
    it('read bytes sent as a number array, and reject a path outside the granted folders', async (ctx) => {
      await requireCommand(ctx, 'exif_extract_bytes', { bytes: [] });
      const exif = await extractExifFromBytes(new Uint8Array([1, 2, 3]));
      expect(Object.keys(exif)).toHaveLength(13);
      expect(Object.values(exif).every((v) => v === null)).toBe(true);
      const missing = join(ipc.dataDir, 'missing.jpg');
      await expect(extractExif(missing)).rejects.toBe(`forbidden path: ${missing}`);
    });
  });

  describe('file watching', () => {
    it('delivers "fs://change" events through the listener', async (ctx) => {
      await requireCommand(ctx, 'fs_watch_stop', { watcherId: 'probe' });
      const root = watched;
      // Only a folder the user granted is watched.
      await expect(open({ directory: true, recursive: true })).resolves.toBe(root);
      const events: FsChangeEvent[] = [];
      const unlisten = await onFsChange((e) => events.push(e));
      try {
        await fsWatchStart(root, [root]);
        await writeFile(join(root, 'a.jpg'), 'x');
        const event = await waitFor(() =>
          events.find((e) => e.watcherId === root && e.paths.includes(join(root, 'a.jpg'))),
        );
        expect(['create', 'modify']).toContain(event.kind);
      } finally {
        unlisten();
        await fsWatchStop(root).catch(() => {});
      }
    });
  });

  describe('model files', () => {
    let server: Server;
    let base = '';
    const body = Buffer.from('not really a model, but bytes all the same');
    const digest = createHash('sha256').update(body).digest('hex');

    beforeAll(async () => {
      server = createServer((req, res) => {
        if (req.url === '/model.onnx') {
          res.writeHead(200, { 'Content-Length': body.length });
          res.end(body);
        } else {
          res.writeHead(404);
          res.end();
        }
      });
      await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
      const address = server.address();
      base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
    });
    afterAll(async () => {
      await new Promise((resolve) => server?.close(resolve));
    });

    it('download without a digest, reporting progress events', async (ctx) => {
      await requireCommand(ctx, 'ai_download_model', { url: 'x', destPath: '../x' });
      const events: AiDownloadProgress[] = [];
      const unlisten = await onAiDownloadProgress((e) => events.push(e));
      const url = `${base}/model.onnx`;
      try {
        await expect(aiDownloadModel(url, 'test/model.onnx')).resolves.toEqual({
          ok: true,
          value: undefined,
        });
      } finally {
        unlisten();
      }
      const mine = events.filter((e) => e.url === url);
      expect(mine[0]).toEqual({
        url,
        bytesDownloaded: 0,
        totalBytes: body.length,
        phase: 'downloading',
      });
      expect(mine.at(-1)).toEqual({
        url,
        bytesDownloaded: body.length,
        totalBytes: body.length,
        phase: 'complete',
      });
      expect(mine.some((e) => e.phase === 'verifying')).toBe(false);
      // The download target is the data directory's models folder whatever ai_models_path names.
      expect(existsSync(join(ipc.dataDir, 'models', 'test', 'model.onnx'))).toBe(true);
    });

    it('check and delete model files as results', async (ctx) => {
      await requireCommand(ctx, 'ai_check_models', { files: [] });
      await aiDownloadModel(`${base}/model.onnx`, 'test/model.onnx', digest);
      await expect(
        aiCheckModels([
          { localPath: 'test/model.onnx', sha256: digest },
          { localPath: 'test/model.onnx', sha256: digest.toUpperCase() },
          { localPath: 'test/none.onnx', sha256: digest },
        ]),
      ).resolves.toEqual({
        ok: true,
        value: [
          { localPath: 'test/model.onnx', exists: true, valid: true },
          { localPath: 'test/model.onnx', exists: true, valid: false },
          { localPath: 'test/none.onnx', exists: false, valid: false },
        ],
      });
      await expect(aiDeleteModels()).resolves.toEqual({ ok: true, value: undefined });
      await expect(aiDeleteModels()).resolves.toEqual({ ok: true, value: undefined });
      expect(existsSync(join(ipc.dataDir, 'models'))).toBe(false);
    });

    it('turn native failures into errors of their type', async (ctx) => {
      await requireCommand(ctx, 'ai_download_model', { url: 'x', destPath: '../x' });
      await expect(
        aiDownloadModel(`${base}/model.onnx`, 'test/bad.onnx', '0'.repeat(64)),
      ).resolves.toEqual({
        ok: false,
        error: { type: 'ai/download_failed', message: 'SHA-256 checksum mismatch' },
      });
      await expect(aiDownloadModel(`${base}/missing`, 'test/missing.onnx')).resolves.toEqual({
        ok: false,
        error: { type: 'ai/download_failed', message: 'Download failed with status 404 Not Found' },
      });
    });
  });
});

describe.skipIf(!korvoIpcAvailable())('reset_app_data with korvo-ipc', () => {
  it('never settles: the process removes its data and ends', async (ctx) => {
    const ipc = await startKorvoIpc();
    try {
      let settled: unknown;
      const call = invoke('reset_app_data').then(
        (v) => (settled = { value: v }),
        (e) => (settled = { error: e }),
      );
      const first = await Promise.race([
        ipc.exited.then(() => 'exited'),
        call.then(() => 'settled'),
      ]);
      if (first === 'settled' && typeof (settled as { error?: unknown }).error === 'string') {
        if (STUB.test((settled as { error: string }).error))
          ctx.skip('reset_app_data is not built yet');
      }
      expect(first).toBe('exited');
      // Every line it wrote has been read, and what an answer would set off has run.
      await ipc.closed;
      await afterMicrotasks();
      expect(settled).toBeUndefined();
      expect(existsSync(ipc.dataDir)).toBe(false);
    } finally {
      await ipc.close();
    }
  });
});
