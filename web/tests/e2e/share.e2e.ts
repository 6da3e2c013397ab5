import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  launch,
  makeProfile,
  processFamily,
  removeProfile,
  type Profile,
  type Running,
} from './harness';
import {
  checkTheme,
  keepScreenshot,
  makePhotoFolder,
  recordOpener,
  scriptDialogs,
  seedPreferences,
  type Theme,
} from './equipment';
import { startFakeObjectStore, type FakeObjectStore } from '../support/fake-object-store';

// Share and Lens clicked in the detail panel of a browsed photo, against the local HTTPS fake
// store (test-only CA, every signature checked as a store does): the upload signed by the
// native side, the link on the clipboard (read back with xclip), the search page opened by
// the default browser (the recording handler), and a wrong secret's refusal as a toast.
const TEST = 'share';
const ACCESS_KEY_ID = '0123456789abcdef0123456789abcdef';
const SECRET = 'fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210';
const UUID = '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}';
const toasts = "return [...document.querySelectorAll('[role=alert]')].map((t) => t.innerText)";

function clipboard(): string {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], {
      encoding: 'utf8',
      timeout: 10_000,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return '';
  }
}

describe('Share and Lens in the detail panel', () => {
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

  /** A connected folder of two photos, browsed, with IMG_0001 selected in the detail panel. */
  async function start(secret: string, theme: Theme, accessKeyId = ACCESS_KEY_ID) {
    profile = await makeProfile();
    const folder = makePhotoFolder(join(profile.home, 'Pictures', 'Shared'), {
      count: 2,
      subfolder: '',
      video: false,
    });
    seedPreferences(profile, { welcomed: true, theme, sidebarOpen: true });
    const opener = recordOpener(profile);
    const dialogs = scriptDialogs(profile);
    dialogs.answer(folder);
    app = await launch(profile, {
      env: {
        KORVO_TEST_SETTINGS: settingsFile,
        PUBLIC_R2_ACCESS_KEY_ID: accessKeyId,
        PUBLIC_R2_SECRET_ACCESS_KEY: secret,
      },
    });
    const s = app.session;
    await s.waitFor("return location.pathname === '/home'");
    await s.navigate('korvo://localhost/browse');
    await s.click('[data-testid="panel-left"] .btn-primary');
    await s.waitFor("return document.querySelectorAll('[data-path]').length === 2");
    await checkTheme(s, theme);
    const photo = join(folder, 'IMG_0001.jpg');
    await s.click(`[data-path="${photo}"]`);
    await s.waitFor(
      "return document.querySelector('[data-testid=detail-panel]')?.innerText.includes('IMG_0001.jpg')",
    );
    const settings = await s.execute<Record<string, string>>('return window.__korvoTestSettings');
    return { s, photo, opener, publicBase: settings.PUBLIC_R2_PUBLIC_BASE_URL as string };
  }

  /** The environments of every process the program started (web view processes and others). */
  function childEnvironments(programs: number[]): string[] {
    return processFamily(programs)
      .filter((pid) => !programs.includes(pid))
      .flatMap((pid) => {
        try {
          return [readFileSync(`/proc/${pid}/environ`, 'latin1')];
        } catch {
          return [];
        }
      });
  }

  it('shares the file as a copied link and searches the web with its rendition', async () => {
    const { s, photo, opener, publicBase } = await start(SECRET, 'light');
    expect(await s.execute('return isSecureContext')).toBe(true);

    await s.click('[data-testid=item-actions] button[aria-label="Share link"]');
    await s.waitFor(`${toasts}.some((t) => t.includes('Link copied (expires in 30 days)'))`);
    await keepScreenshot(s, TEST, 'light', 'link-copied');
    const [key] = [...store.objects.keys()];
    expect(key).toMatch(new RegExp(`^${UUID}/IMG_0001\\.jpg$`));
    const object = store.objects.get(key as string);
    expect(object?.contentType).toBe('image/jpeg');
    expect(object?.body.equals(readFileSync(photo))).toBe(true);
    expect(clipboard()).toBe(`${publicBase}/${key}`);
    await s.waitFor(
      'return !document.querySelector(\'[data-testid=item-actions] button[aria-label="Share link"]\').disabled',
    );

    // Lens puts the 512-pixel JPEG rendition and opens the search page on its public link.
    await s.click('[data-testid=item-actions] button[aria-label="Google Lens"]');
    await expect.poll(() => store.objects.size, { timeout: 20_000 }).toBe(2);
    const rendition = [...store.objects.keys()].find((k) => k !== key) as string;
    expect(rendition).toMatch(new RegExp(`^${UUID}/IMG_0001\\.jpg$`));
    expect(store.objects.get(rendition)?.body.subarray(0, 2).toString('hex')).toBe('ffd8');
    const lens = `https://lens.google.com/upload?url=${encodeURIComponent(`${publicBase}/${rendition}`)}`;
    await expect.poll(() => opener.opened(), { timeout: 20_000 }).toEqual([lens]);
    await keepScreenshot(s, TEST, 'light', 'lens-opened');
    // The clipboard still holds the shared file's link.
    expect(clipboard()).toBe(`${publicBase}/${key}`);

    // The credentials were taken out of the environment before the web view's processes started.
    const children = childEnvironments(await app!.programPids());
    expect(children.length).toBeGreaterThan(0);
    expect(children.some((env) => env.includes('KORVO_TEST_SETTINGS='))).toBe(true);
    expect(children.filter((env) => env.includes(SECRET) || env.includes(ACCESS_KEY_ID))).toEqual(
      [],
    );
  });

  it('says once, in a sentence, that sharing is not set up when the build has no credentials', async () => {
    const { s, opener } = await start('', 'light', '');
    const notice = 'Sharing is not set up in this build, so Share and Lens are not available.';
    const shown = `${toasts}.map((t) => t.trim())`;
    const idle = (label: string) =>
      s.waitFor(
        `return !document.querySelector('[data-testid=item-actions] button[aria-label="${label}"]').disabled`,
      );
    for (const label of ['Share link', 'Share link', 'Google Lens']) {
      await s.click(`[data-testid=item-actions] button[aria-label="${label}"]`);
      await s.waitFor(`${shown}.includes(${JSON.stringify(notice)})`);
      await idle(label);
    }
    expect(await s.execute<string[]>(shown)).toEqual([notice]);
    await keepScreenshot(s, TEST, 'light', 'not-set-up');
    expect(store.requests).toHaveLength(0);
    expect(opener.opened()).toEqual([]);
  });

  it('shows the store refusal of a wrong secret as an error toast, the secret never in the page', async () => {
    const { s, opener } = await start(SECRET.replace(/^f/, 'e'), 'dark');
    const before = clipboard();
    await s.click('[data-testid=item-actions] button[aria-label="Share link"]');
    const shown = await s.waitFor<string>(
      `return ${toasts.slice(7)}.find((t) => t.includes('R2 upload failed: HTTP 403')) ?? null`,
    );
    expect(shown).toContain('R2 upload failed: HTTP 403');
    await keepScreenshot(s, TEST, 'dark', 'share-refused');
    expect(store.objects.size).toBe(0);
    expect(store.requests.length).toBeGreaterThan(0);
    expect(clipboard()).toBe(before);

    await s.click('[data-testid=item-actions] button[aria-label="Google Lens"]');
    await s.waitFor(
      `return ${toasts.slice(7)}.filter((t) => t.includes('R2 upload failed: HTTP 403')).length === 2`,
    );
    expect(opener.opened()).toEqual([]);
    const page = await s.execute<string>(
      'return JSON.stringify(window.__korvoTestSettings) + document.documentElement.outerHTML',
    );
    expect(page).not.toContain(SECRET.slice(1));
  });
});
