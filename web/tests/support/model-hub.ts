/**
 * The e2e model profile: a loopback model hub serving the native build's generated models under
 * the manifest's repositories and file names, and the KORVO_TEST_SETTINGS file that points a
 * test-driven program at it with the files' digests (the default build keeps its own settings).
 */
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function testModelsDir(): string {
  return process.env.KORVO_TEST_MODELS || resolve(here, '../../../native/build/test-models');
}

/** Owner of the image model's repository on the loopback hub. */
const SIGLIP_OWNER = 'e2e';

// Hub path (repository, "resolve/main", file) -> generated model; the manifest's layout.
const FILES = [
  {
    hubPath: `${SIGLIP_OWNER}/siglip-base-patch16-224/resolve/main/onnx/vision_model.onnx`,
    model: 'siglip-visual/model.onnx',
    digest: 'PUBLIC_SIGLIP_SHA256',
  },
  {
    hubPath: 'opencv/face_detection_yunet/resolve/main/face_detection_yunet_2023mar.onnx',
    model: 'pipeline/faces.onnx',
    digest: 'PUBLIC_YUNET_SHA256',
  },
  {
    hubPath: 'opencv/face_recognition_sface/resolve/main/face_recognition_sface_2021dec.onnx',
    model: 'pipeline/sface.onnx',
    digest: 'PUBLIC_SFACE_SHA256',
  },
] as const;

export interface ModelHub {
  /** "http://127.0.0.1:<port>" */
  readonly url: string;
  /** The settings file for KORVO_TEST_SETTINGS. */
  readonly settingsFile: string;
  /** Hub paths requested so far, in order. */
  readonly requests: string[];
  close(): Promise<void>;
}

export async function startModelHub(): Promise<ModelHub> {
  const bodies = new Map<string, Buffer>();
  const digests: Record<string, string> = {};
  for (const f of FILES) {
    const body = await readFile(join(testModelsDir(), f.model));
    bodies.set(`/${f.hubPath}`, body);
    digests[f.digest] = createHash('sha256').update(body).digest('hex');
  }
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://hub').pathname;
    requests.push(path);
    const body = bodies.get(path);
    if (!body) return void res.writeHead(404).end('not found');
    res.writeHead(200, {
      'Content-Length': body.length,
      'Content-Type': 'application/octet-stream',
    });
    res.end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const folder = await mkdtemp(join(tmpdir(), 'korvo-hub-'));
  const settingsFile = join(folder, 'settings.json');
  await writeFile(
    settingsFile,
    JSON.stringify({
      pageSettings: {
        PUBLIC_MODEL_HUB_URL: url,
        PUBLIC_SIGLIP_REPO_OWNER: SIGLIP_OWNER,
        ...digests,
      },
    }),
  );
  return {
    url,
    settingsFile,
    requests,
    async close() {
      await new Promise<void>((r) => server.close(() => r()));
      await rm(folder, { recursive: true, force: true });
    },
  };
}
