// The model manager against the real download commands (korvo-ipc) and a loopback hub.
import { createHash, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readFile, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { listen, type AiDownloadProgress } from '$lib/bridge';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import type { ModelEntry } from './manifest';
import { downloadFailureText, ModelManager, type ModelDownloadState } from './ModelManager.svelte';

const MIB = 1048576;

interface Served {
  body: Buffer;
  sha256: string;
}

function served(size: number): Served {
  const body = randomBytes(size);
  return { body, sha256: createHash('sha256').update(body).digest('hex') };
}

// Three files; the last is larger than its manifest size, as a published file may be.
const files = {
  'big.onnx': served(1.5 * MIB),
  'small.onnx': served(0.25 * MIB),
  'last.onnx': served(0.6 * MIB + 20000),
};

function manifest(overrides: Partial<Record<keyof typeof files, string>> = {}): ModelEntry[] {
  const entry = (name: keyof typeof files, sizeMb: number): ModelEntry => ({
    name: name.replace('.onnx', ''),
    description: name,
    license: 'MIT',
    hfRepo: 'owner/repo',
    files: [
      {
        hfPath: name,
        localPath: `${name.replace('.onnx', '')}/${name}`,
        sha256: overrides[name] ?? files[name].sha256,
        sizeMb,
      },
    ],
  });
  return [entry('big.onnx', 1.5), entry('small.onnx', 0.25), entry('last.onnx', 0.6)];
}

describe.skipIf(!korvoIpcAvailable())('the model manager', () => {
  let ipc: KorvoIpc;
  let server: Server;
  let hubUrl: string;
  let requests: string[] = [];
  // While set, the hub answers only once it resolves.
  let held: Promise<void> | undefined;

  beforeAll(async () => {
    server = createServer(async (req, res) => {
      requests.push(req.url ?? '');
      await held;
      const name = (req.url ?? '').replace('/owner/repo/resolve/main/', '');
      const file = files[name as keyof typeof files];
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Length': file.body.length }).end(file.body);
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    hubUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  beforeEach(async () => {
    ipc = await startKorvoIpc();
    requests = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(async () => {
    vi.restoreAllMocks();
    await ipc.close();
  });

  const modelPath = (name: keyof typeof files) =>
    join(ipc.dataDir, 'models', name.replace('.onnx', ''), name);

  /** The manager's state after each progress event (its own listener runs first). */
  function record(manager: ModelManager) {
    const seen: { event: AiDownloadProgress; state: ModelDownloadState }[] = [];
    const stop = listen<AiDownloadProgress>('ai://download-progress', (event) =>
      seen.push({ event, state: { ...manager.state } }),
    );
    return { seen, stop };
  }

  it('downloads every file with one progress figure and ends ready', async () => {
    const manager = new ModelManager({ models: manifest(), hubUrl });
    expect(manager.state).toEqual({ status: 'unknown' });
    const totalBytes = Math.round(2.35 * MIB);
    const run = manager.downloadAll();
    // Set before anything is awaited, so the second press finds it running.
    expect(manager.state).toEqual({
      status: 'downloading',
      progress: 0,
      bytesDownloaded: 0,
      totalBytes,
    });
    const { seen, stop } = record(manager);
    await Promise.all([run, manager.downloadAll()]);
    (await stop)();

    expect(manager.state).toEqual({ status: 'ready' });
    expect(requests).toEqual(Object.keys(files).map((n) => `/owner/repo/resolve/main/${n}`));
    for (const name of Object.keys(files) as (keyof typeof files)[])
      expect((await readFile(modelPath(name))).equals(files[name].body)).toBe(true);

    // Finished files count at their manifest size, the current one at its received bytes.
    const finishedBefore: Record<string, number> = {
      'big.onnx': 0,
      'small.onnx': Math.round(1.5 * MIB),
      'last.onnx': Math.round(1.75 * MIB),
    };
    const moving = seen.filter((s) => s.event.phase === 'downloading');
    expect(moving.length).toBeGreaterThanOrEqual(6);
    for (const { event, state } of moving) {
      const base = finishedBefore[event.url.split('/').pop()!] ?? NaN;
      expect(state).toEqual({
        status: 'downloading',
        bytesDownloaded: base + event.bytesDownloaded,
        totalBytes,
        progress: (base + event.bytesDownloaded) / totalBytes,
      });
    }
    // A file boundary jumps to the finished files' manifest sizes; a file larger than its
    // manifest size takes the figure past 100%.
    const firstOfSmall = moving.find((s) => s.event.url.endsWith('small.onnx'))!;
    expect(firstOfSmall.state).toMatchObject({ bytesDownloaded: Math.round(1.5 * MIB) });
    const last = moving[moving.length - 1]!.state;
    expect(last.status === 'downloading' && last.progress).toBeGreaterThan(1);
    // "verifying" shows the counters again.
    for (const { state } of seen.filter((s) => s.event.phase === 'verifying'))
      expect(state.status).toBe('downloading');
  });

  it('checks: ready when all files are valid, not downloaded when one is missing', async () => {
    const manager = new ModelManager({ models: manifest(), hubUrl });
    await manager.check();
    expect(manager.state).toEqual({ status: 'not_downloaded' });
    await manager.downloadAll();
    await manager.check();
    expect(manager.state).toEqual({ status: 'ready' });

    await rm(modelPath('small.onnx'));
    await manager.check();
    expect(manager.state).toEqual({ status: 'not_downloaded' });

    await ipc.close();
    await manager.check(); // the command fails: the download is offered again
    expect(manager.state).toEqual({ status: 'not_downloaded' });
    ipc = await startKorvoIpc();
  });

  it('a check that ends while a download runs leaves the download in charge', async () => {
    const manager = new ModelManager({ models: manifest(), hubUrl });
    let release = () => {};
    held = new Promise((resolve) => (release = resolve));
    const checking = manager.check();
    const run = manager.downloadAll();
    await checking;
    expect(manager.state.status).toBe('downloading');
    release();
    held = undefined;
    await run;
    expect(manager.state).toEqual({ status: 'ready' });
  });

  it('a mismatch on the second file ends in error and a retry starts over', async () => {
    const manager = new ModelManager({
      models: manifest({ 'small.onnx': 'f'.repeat(64) }),
      hubUrl,
    });
    await manager.downloadAll();
    expect(manager.state).toEqual({ status: 'error', message: 'SHA-256 checksum mismatch' });
    expect(existsSync(modelPath('big.onnx'))).toBe(true);
    expect(existsSync(modelPath('small.onnx'))).toBe(false);
    expect(requests).toHaveLength(2);

    await manager.downloadAll();
    expect(requests.slice(2)).toEqual(requests.slice(0, 2));
  });

  it('an empty digest setting fails closed', async () => {
    const manager = new ModelManager({ models: manifest({ 'big.onnx': '' }), hubUrl });
    await manager.downloadAll();
    expect(manager.state).toEqual({ status: 'error', message: 'SHA-256 checksum mismatch' });
    expect(existsSync(modelPath('big.onnx'))).toBe(false);
  });

  it('cancelling takes effect between files', async () => {
    const manager = new ModelManager({ models: manifest(), hubUrl });
    const controller = new AbortController();
    const run = manager.downloadAll(controller.signal);
    const stop = await listen<AiDownloadProgress>('ai://download-progress', (event) => {
      if (event.phase === 'verifying') controller.abort();
    });
    await run;
    stop();
    expect(manager.state).toEqual({ status: 'not_downloaded' });
    // The file in flight finished; nothing after it started.
    expect(requests).toHaveLength(1);
    expect(existsSync(modelPath('big.onnx'))).toBe(true);
  });

  it('deletes the models, and reports a failed deletion', async () => {
    const manager = new ModelManager({ models: manifest(), hubUrl });
    await manager.downloadAll();
    await manager.deleteModels();
    expect(manager.state).toEqual({ status: 'not_downloaded' });
    expect(existsSync(join(ipc.dataDir, 'models'))).toBe(false);
    await manager.deleteModels();
    expect(manager.state).toEqual({ status: 'not_downloaded' });

    await ipc.close();
    await manager.deleteModels();
    expect(manager.state.status).toBe('error');
    ipc = await startKorvoIpc();
  });

  it('says when the model server cannot be reached, and that Retry will try again', async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    const offline =
      'Download failed: there is no connection to the model server. Retry will try again.';
    // Only the model host is fetched from outside a test run, so a failed name lookup is the
    // component test's; here the real transfer meets nothing listening.
    for (const [hub, shown] of [
      [`http://127.0.0.1:${port}`, offline], // nothing listening
      [hubUrl, 'Download failed: Download failed with status 404 Not Found'], // the server answers
    ]) {
      const manager = new ModelManager({
        models: [{ ...manifest()[0]!, hfRepo: 'owner/missing' }],
        hubUrl: hub,
      });
      await manager.downloadAll();
      expect(manager.state.status).toBe('error');
      const { message } = manager.state as { message: string };
      expect([hub, downloadFailureText(message)]).toEqual([hub, shown]);
    }
  });

  it('a failed download shows its message', async () => {
    const manager = new ModelManager({
      models: [{ ...manifest()[0]!, hfRepo: 'owner/missing' }],
      hubUrl,
    });
    await manager.downloadAll();
    expect(manager.state).toEqual({
      status: 'error',
      message: 'Download failed with status 404 Not Found',
    });
  });
});
