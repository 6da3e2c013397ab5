import { execFileSync } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ipc, launch, makeProfile, removeProfile, type Profile, type Running } from './harness';
import { startFakeObjectStore, type FakeObjectStore } from '../support/fake-object-store';

// What Share and Lens need of the real program and its web view, against the local HTTPS fake
// store: a secure context with random UUIDs, the run's public settings, the native signer, the
// HTTP client trusting the test-only CA, the clipboard (read back with xclip) and the default
// browser (a recording desktop entry in the profile's XDG folders).
const ACCESS_KEY_ID = '0123456789abcdef0123456789abcdef';
const SECRET = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';

async function installRecordingBrowser(profile: Profile): Promise<() => Promise<string[]>> {
  const log = join(profile.root, 'browser.log');
  const script = join(profile.root, 'record-url');
  const apps = join(profile.dataHome, 'applications');
  const config = profile.env.XDG_CONFIG_HOME!;
  await mkdir(apps, { recursive: true });
  await mkdir(config, { recursive: true });
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    join(apps, 'korvo-test-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/https;\n`,
  );
  await writeFile(
    join(config, 'mimeapps.list'),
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

// The upload as the page makes it: signed by the native side, sent through the HTTP plugin.
const UPLOAD_IN_PAGE = `
  const [name, done] = arguments;
  (async () => {
    const s = window.__korvoTestSettings;
    const uuid = crypto.randomUUID();
    const path = uuid + '/' + encodeURIComponent(name);
    const url = s.PUBLIC_R2_ENDPOINT + '/' + s.PUBLIC_R2_BUCKET + '/' + path;
    const signed = await window.__korvoIpc('r2_sign_request',
      { method: 'PUT', url, payloadHash: 'UNSIGNED-PAYLOAD' });
    if (!signed.ok) return { stage: 'sign', ...signed };
    const headers = [['Content-Type', 'image/jpeg'], ...Object.entries(signed.value.headers)];
    const sent = await window.__korvoIpc('plugin:http|fetch',
      { url, method: 'PUT', headers, body: btoa('photo bytes') });
    if (!sent.ok) return { stage: 'fetch', ...sent };
    return { uuid, status: sent.value.status, body: atob(sent.value.body),
      publicUrl: s.PUBLIC_R2_PUBLIC_BASE_URL + '/' + path, secure: isSecureContext };
  })().then(done, (e) => done({ stage: 'threw', error: String(e) }));`;

interface PageUpload {
  uuid: string;
  status: number;
  body: string;
  publicUrl: string;
  secure: boolean;
}

describe('Share and Lens in the program', () => {
  let store: FakeObjectStore;
  let settingsFile: string;
  let profile: Profile | undefined;
  let app: Running | undefined;

  beforeAll(async () => {
    store = await startFakeObjectStore({
      bucket: 'photos',
      accessKeyId: ACCESS_KEY_ID,
      secretAccessKey: SECRET,
    });
    settingsFile = await store.settingsFile();
  });
  afterEach(async () => {
    await app?.stop();
    app = undefined;
    if (profile) await removeProfile(profile);
    profile = undefined;
    store.objects.clear();
    store.requests.length = 0;
  });
  afterAll(() => store?.close());

  async function start(secret: string) {
    profile = await makeProfile();
    const opened = await installRecordingBrowser(profile);
    app = await launch(profile, {
      env: {
        KORVO_TEST_SETTINGS: settingsFile,
        PUBLIC_R2_ACCESS_KEY_ID: ACCESS_KEY_ID,
        PUBLIC_R2_SECRET_ACCESS_KEY: secret,
      },
    });
    return opened;
  }

  it('uploads a signed object, copies its link and opens the search page', async () => {
    const opened = await start(SECRET);
    const upload = await app!.session.executeAsync<PageUpload>(UPLOAD_IN_PAGE, 'My photo #1.jpg');
    expect(upload.secure).toBe(true);
    expect(upload.uuid).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
    expect(upload.status).toBe(200);
    const object = store.objects.get(`${upload.uuid}/My photo #1.jpg`);
    expect(object?.body.toString()).toBe('photo bytes');
    expect(object?.contentType).toBe('image/jpeg');

    const copied = await ipc(app!.session, 'plugin:clipboard|write_text', {
      text: upload.publicUrl,
    });
    expect(copied.ok).toBe(true);
    const clipboard = execFileSync('xclip', ['-selection', 'clipboard', '-o'], {
      encoding: 'utf8',
      timeout: 10_000,
    });
    expect(clipboard).toBe(upload.publicUrl);

    const lens = `https://lens.google.com/upload?url=${encodeURIComponent(upload.publicUrl)}`;
    expect((await ipc(app!.session, 'plugin:opener|open_url', { url: lens })).ok).toBe(true);
    await expect.poll(opened, { timeout: 10_000 }).toEqual([lens]);
  });

  it('gets the store refusal for a wrong secret, and never sees the secret in the page', async () => {
    await start(SECRET.replace(/^f/, 'e'));
    const upload = await app!.session.executeAsync<PageUpload>(UPLOAD_IN_PAGE, 'a.jpg');
    expect(upload.status).toBe(403);
    expect(upload.body).toContain('<Code>SignatureDoesNotMatch</Code>');
    expect(store.objects.size).toBe(0);
    const page = await app!.session.execute<string>(
      'return JSON.stringify(window.__korvoTestSettings) + document.documentElement.outerHTML',
    );
    expect(page).not.toContain(SECRET.slice(1));
  });
});
