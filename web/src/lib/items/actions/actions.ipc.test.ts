// Share and Lens against the real shell (korvo-ipc: file reads, the resize command, the signer,
// the HTTP client, the opener with a recording browser) and the local HTTPS fake store. The
// clipboard needs the app window, so Share's last step is tried end to end instead.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, mkdir, readFile, truncate, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Item } from '$lib/db/photo-columns';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { recordingOpenerEnv } from '$lib/platform/testing';
import {
  startFakeObjectStore,
  type FakeObjectStore,
} from '../../../../tests/support/fake-object-store';

const settings = vi.hoisted(() => ({ endpoint: '', publicBaseUrl: '' }));
vi.mock('$lib/app/env', async (original) => ({
  ...(await original<typeof import('$lib/app/env')>()),
  get R2_ENDPOINT() {
    return settings.endpoint;
  },
  R2_BUCKET: 'photos',
  get R2_PUBLIC_BASE_URL() {
    return settings.publicBaseUrl;
  },
}));

const { openInLens } = await import('./lens');
const { shareLink } = await import('./share');

const ACCESS_KEY_ID = '0123456789abcdef0123456789abcdef';
const SECRET = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
const LIMIT = 25 * 1024 * 1024;

/** Makes the home's default browser a script that records the URLs it is given. */
async function installRecordingBrowser(home: string): Promise<() => Promise<string[]>> {
  const log = join(home, 'browser.log');
  const script = join(home, 'record-url');
  await mkdir(join(home, '.local/share/applications'), { recursive: true });
  await mkdir(join(home, '.config'), { recursive: true });
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    join(home, '.local/share/applications/korvo-test-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/https;\n`,
  );
  await writeFile(
    join(home, '.config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=korvo-test-browser.desktop\n',
  );
  return async () => {
    try {
      return (await readFile(log, 'utf8')).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
}

describe.skipIf(!korvoIpcAvailable())('Share and Lens over korvo-ipc and a fake store', () => {
  let store: FakeObjectStore;
  let folder: GrantedFolder;
  let opened: () => Promise<string[]>;

  const file = async (name: string, bytes: Uint8Array | string): Promise<Item> => {
    const path = join(folder.root, name);
    await writeFile(path, bytes);
    return { path, filename: name, isFolder: false, parentPath: folder.root };
  };

  beforeAll(async () => {
    store = await startFakeObjectStore({
      bucket: 'photos',
      accessKeyId: ACCESS_KEY_ID,
      secretAccessKey: SECRET,
    });
    settings.endpoint = store.endpoint;
    settings.publicBaseUrl = store.publicBaseUrl;
    const settingsFile = await store.settingsFile();
    folder = await openGrantedFolder({
      env: (home) => ({
        ...recordingOpenerEnv(home),
        KORVO_TEST_SETTINGS: settingsFile,
        PUBLIC_R2_ACCESS_KEY_ID: ACCESS_KEY_ID,
        PUBLIC_R2_SECRET_ACCESS_KEY: SECRET,
      }),
    });
    opened = await installRecordingBrowser(dirname(folder.root));
  });
  afterEach(() => {
    store.requests.length = 0;
    store.objects.clear();
  });
  afterAll(async () => {
    await folder?.close();
    await store?.close();
  });

  it("uploads the photo's 512-pixel JPEG and opens the search page on its public URL", async () => {
    const source = join(folder.root, 'source.png');
    execFileSync('ffmpeg', [
      '-v',
      'error',
      '-nostdin',
      '-f',
      'lavfi',
      '-i',
      'color=c=red:s=1024x768',
      '-frames:v',
      '1',
      '-y',
      source,
    ]);
    const photo = await file('Beach Day.v2.png', await readFile(source));

    expect(await openInLens({ ...photo, modifiedAt: '2024-01-15T10:00:00.000Z' })).toEqual({
      ok: true,
      value: undefined,
    });

    const [object] = [...store.objects.values()];
    expect(object!.key).toMatch(/^[0-9a-f-]{36}\/Beach Day\.v2\.jpg$/);
    expect(object!.contentType).toBe('image/jpeg');
    expect([...object!.body.subarray(0, 2)]).toEqual([0xff, 0xd8]);
    const publicUrl = `${store.publicBaseUrl}/${object!.key.replace(' ', '%20')}`;
    const pages = await vi.waitFor(async () => {
      const list = await opened();
      expect(list).toHaveLength(1);
      return list;
    });
    const page = new URL(pages[0]!);
    expect(page.origin + page.pathname).toBe('https://lens.google.com/upload');
    expect(page.searchParams.get('url')).toBe(publicUrl);
  });

  it('rejects Lens on a video without uploading or opening anything', async () => {
    const video = await file('clip.mp4', 'not a picture');
    const before = (await opened()).length;
    await expect(openInLens({ ...video, mimeType: 'video/mp4' })).rejects.toEqual(
      expect.any(String),
    );
    expect(store.requests).toHaveLength(0);
    expect(await opened()).toHaveLength(before);
  });

  it('rejects Lens on a video whose frame the grid has already cached', async () => {
    const video = await file('shown.mp4', 'not a picture');
    const mtime = '2024-01-15T10:00:00.000Z';
    // The image scheme keeps a video's frame where pictures' thumbnails are kept, by path and
    // modification time.
    const key = createHash('sha256').update(`${video.path}:${mtime}`).digest('hex');
    const entry = join(folder.ipc.dataDir, 'resize-cache', key.slice(0, 2), `${key}.jpg`);
    await mkdir(dirname(entry), { recursive: true });
    await writeFile(entry, Buffer.from([0xff, 0xd8, 0xff, 0xd9]));
    const before = (await opened()).length;
    await expect(openInLens({ ...video, mimeType: 'video/mp4', modifiedAt: mtime })).rejects.toBe(
      'Failed to open image: the image format "mp4" is not supported',
    );
    expect(store.requests).toHaveLength(0);
    expect(await opened()).toHaveLength(before);
  });

  it.each([
    ['its own type', 'a.jpg', 'image/x-own', 'image/x-own'],
    ['the extension in any case', 'B.HeIc', undefined, 'image/heic'],
    ['no extension', 'README', undefined, 'application/octet-stream'],
  ])(
    'Share sends the whole file with %s, then needs the window for the clipboard',
    async (_, name, mimeType, sent) => {
      const item = await file(name, 'file body');
      await expect(shareLink({ ...item, mimeType })).rejects.toBe(
        'the clipboard is not available without the app window',
      );
      const [object] = [...store.objects.values()];
      expect(object!.key.endsWith(`/${name}`)).toBe(true);
      expect(object!.contentType).toBe(sent);
      expect(object!.body.toString()).toBe('file body');
    },
  );

  it('refuses a file above the limit from its size and sends nothing', async () => {
    const big = await file('big.mov', '');
    await truncate(big.path, LIMIT + 1);
    expect(await shareLink(big)).toEqual({
      ok: false,
      error: { type: 'r2/too_large', message: 'File exceeds 25 MB upload limit' },
    });
    expect(store.requests).toHaveLength(0);
  });
});
