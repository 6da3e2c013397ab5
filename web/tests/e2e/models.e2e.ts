import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { ipc, launch, makeProfile, removeProfile, type Profile, type Running } from './harness';

// A model file from a loopback hub, downloaded by the real program: its progress events reach
// the page with their members in order, and the file lands verified in the models folder.
describe('model download in the program', () => {
  const body = randomBytes(1200 * 1024);
  const sha256 = createHash('sha256').update(body).digest('hex');
  let server: Server;
  let url: string;
  let profile: Profile | undefined;
  let app: Running | undefined;

  beforeAll(async () => {
    server = createServer((_, res) =>
      res.writeHead(200, { 'Content-Length': body.length }).end(body),
    );
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/o/r/resolve/main/m.onnx`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));
  afterEach(async () => {
    await app?.stop();
    app = undefined;
    if (profile) await removeProfile(profile);
    profile = undefined;
  });

  it('streams, verifies and checks a file, sending ordered progress events to the page', async () => {
    profile = await makeProfile();
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/welcome'");
    // Record the raw payloads as the page receives them, beside the bridge's own handler.
    await app.session.execute(`
      const deliver = window.__korvoEvent;
      window.__progress = [];
      window.__korvoEvent = (name, payload) => {
        if (name === 'ai://download-progress') window.__progress.push(JSON.stringify(payload));
        deliver(name, payload);
      };`);
    const reply = await ipc(app.session, 'ai_download_model', {
      url,
      destPath: 'face-detection/m.onnx',
      expectedSha256: sha256,
    });
    expect(reply).toEqual({ ok: true, value: null });
    await app.session.waitFor('return window.__progress.some((p) => p.includes(\'"complete"\'))');
    const events = await app.session.execute<string[]>('return window.__progress');
    expect(events[0]).toBe(
      `{"url":"${url}","bytesDownloaded":0,"totalBytes":${body.length},"phase":"downloading"}`,
    );
    expect(events.slice(-2).map((e) => JSON.parse(e).phase)).toEqual(['verifying', 'complete']);
    const file = await readFile(join(profile.dataDir, 'models', 'face-detection', 'm.onnx'));
    expect(file.equals(body)).toBe(true);

    const check = await ipc(app.session, 'ai_check_models', {
      files: [{ localPath: 'face-detection/m.onnx', sha256 }],
    });
    expect(check).toEqual({
      ok: true,
      value: [{ localPath: 'face-detection/m.onnx', exists: true, valid: true }],
    });
    expect(await ipc(app.session, 'ai_delete_models')).toEqual({ ok: true, value: null });
  });
});
