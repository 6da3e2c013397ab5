/**
 * A library for analysis tests: korvo-ipc with a resource folder, the generated models under
 * the real model file names, and photos written as real PNG files.
 */
import { copyFile, mkdir, mkdtemp, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { float32ToBytes } from '$lib/bridge';
import { korvoIpcPath, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { execute } from '$lib/db/client';
import { initDatabase } from '$lib/db/migrations';
import { open } from '$lib/platform/dialog';
import { VISION_MODEL_FILES } from './vision-task';

/** The native build's generated models. */
export function testModel(rel: string): string {
  return join(dirname(korvoIpcPath()), 'test-models', rel);
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = (CRC[(c ^ b) & 0xff] as number) ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(kind: string, data: Uint8Array): Buffer {
  const body = Buffer.concat([Buffer.from(kind, 'latin1'), data]);
  const out = Buffer.alloc(8 + data.length + 4);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
}

/** An RGB PNG with a gradient that `shade` shifts. */
export function pngOf(width: number, height: number, shade = 0): Buffer {
  const rows: number[] = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++)
      rows.push((x * 4 + shade) & 255, (y * 4 + shade) & 255, ((x + y) * 2) & 255);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', new Uint8Array()),
  ]);
}

export interface VisionLibrary {
  ipc: KorvoIpc;
  resources: string;
  photos: string;
  /** Writes the files and their `photos` rows; later calls are newer. */
  addPhotos(names: string[], bytes?: (name: string) => Uint8Array): Promise<string[]>;
  /** The tag matrix, and the vocabulary unless it is left out. */
  writeTags(vocabulary: string[] | undefined, matrix: number[][]): Promise<void>;
  close(): Promise<void>;
}

let clock = Date.parse('2026-01-01T00:00:00Z');

/** `detector` and `embedder` are generated models placed under the real file names. */
export async function openVisionLibrary(
  detector = 'pipeline/faces.onnx',
  embedder = 'pipeline/sface.onnx',
  image = 'siglip-visual/model.onnx',
): Promise<VisionLibrary> {
  const resources = await mkdtemp(join(tmpdir(), 'korvo-resources-'));
  // Models load only from the models folder or the resources: the generated ones are linked in.
  await symlink(dirname(testModel('x')), join(resources, 'models'));
  // The photos lie in a folder the user granted, through the scripted folder picker.
  const photos = await mkdtemp(join(tmpdir(), 'korvo-photos-'));
  const answers = join(resources, 'answers.json');
  await writeFile(answers, JSON.stringify([photos]));
  const ipc = await startKorvoIpc({
    env: { KORVO_RESOURCE_DIR: resources, KORVO_DIALOG_ANSWERS: answers },
  });
  if ((await open({ directory: true, recursive: true })) !== photos)
    throw new Error('the scripted picker did not answer the photo folder');
  await initDatabase();
  const models = join(ipc.dataDir, 'models');
  const sources = [image, detector, embedder];
  for (const [k, file] of VISION_MODEL_FILES.entries()) {
    await mkdir(dirname(join(models, file)), { recursive: true });
    await copyFile(testModel(sources[k] as string), join(models, file));
  }

  async function addPhotos(
    names: string[],
    bytes: (name: string) => Uint8Array = () => pngOf(64, 48),
  ) {
    const paths: string[] = [];
    for (const name of names) {
      const path = join(photos, name);
      await writeFile(path, bytes(name));
      const at = new Date((clock += 1000)).toISOString();
      await execute(
        'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, modified_at, ' +
          'created_at, updated_at) VALUES (?, ?, 0, ?, ?, ?, ?, ?)',
        [path, name, photos, 'image/png', at, at, at],
      );
      paths.push(path);
    }
    return paths;
  }

  async function writeTags(vocabulary: string[] | undefined, matrix: number[][]) {
    if (vocabulary) await writeFile(join(resources, 'tag-vocab.json'), JSON.stringify(vocabulary));
    await writeFile(join(resources, 'tag-embeddings.bin'), float32ToBytes(matrix.flat()));
  }

  return {
    ipc,
    resources,
    photos,
    addPhotos,
    writeTags,
    close: async () => {
      await ipc.close();
      await rm(resources, { recursive: true, force: true });
      await rm(photos, { recursive: true, force: true });
    },
  };
}
