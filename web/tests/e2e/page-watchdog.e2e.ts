/**
 * A page whose process stays alive but no longer runs draws nothing: the window ends that
 * process and loads the page again. A page that is only busy for a few seconds is left alone.
 * A picture that ends the page's process whenever it is shown ends it at most twice.
 */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  alive,
  launch,
  makeProfile,
  processFamily,
  removeProfile,
  startAgain,
  until,
  type Profile,
  type Running,
} from './harness';
import {
  grabWindow,
  makePhotoFolder,
  SCREENSHOTS,
  seedPreferences,
  TEST_IMAGES,
} from './equipment';

/** The web processes below the program. */
function webProcesses(program: number[]): number[] {
  return processFamily(program).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess');
    } catch {
      return false;
    }
  });
}

/** The library's folders, read beside the running program. */
function roots(profile: Profile): string[] {
  const out = execFileSync(
    'sqlite3',
    ['-readonly', join(profile.dataDir, 'korvo.db'), 'SELECT root_path FROM roots'],
    { encoding: 'utf8' },
  );
  return out.split('\n').filter(Boolean);
}

/** How many colours a picture has (a blank window has one or two). */
function colours(png: string): number {
  const rgb = execFileSync(
    'ffmpeg',
    [
      ...['-nostdin', '-loglevel', 'error', '-i', png],
      ...['-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    ],
    { maxBuffer: 64 << 20 },
  );
  const seen = new Set<number>();
  for (let i = 0; i + 2 < rgb.length; i += 3)
    seen.add((rgb[i]! << 16) | (rgb[i + 1]! << 8) | rgb[i + 2]!);
  return seen.size;
}

const toasts = "return [...document.querySelectorAll('[role=alert]')].map((t) => t.innerText)";
/** The notice of a page loaded again. */
const RELOADED = 'The window’s page ended unexpectedly and was loaded again.';

describe('the page watchdog', () => {
  let profile: Profile;
  let app: Running;

  beforeAll(async () => {
    profile = await makeProfile();
    seedPreferences(profile, { welcomed: true, theme: 'light' });
    app = await launch(profile);
    await app.session.waitFor("return location.pathname === '/home'");
  });

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  it('leaves a page alone that is busy for a few seconds', async () => {
    const s = app.session;
    await s.execute('window.__sameDocument = true');
    // Busy for more than half the time the watchdog allows, then watched for longer than it.
    await s.execute('const end = Date.now() + 6000; while (Date.now() < end) {} return 1;');
    await new Promise((r) => setTimeout(r, 12_000));
    expect(await s.execute('return window.__sameDocument === true')).toBe(true);
    expect(await s.execute<string[]>(toasts)).not.toContain(RELOADED);
  }, 60_000);

  // WebKitWebDriver deletes its session once the page's process has ended, so what follows is
  // seen from outside: the processes, the display, and what the new page does with a later
  // start's folder.
  it('ends a page that never returns and loads it again in a new process', async () => {
    const s = app.session;
    const rect = await s.windowRect();
    const program = await app.programPids();
    const before = webProcesses(program);
    expect(before).toHaveLength(1);
    // Spins forever from a moment after this script has returned its value.
    await s.execute('setTimeout(() => { for (;;) {} }, 1000); return 1;');
    const after = await until(
      'a new web process in place of the stuck one',
      () => {
        const now = webProcesses(program);
        return now.length === 1 && !now.includes(before[0]!) && now;
      },
      60_000,
    );
    expect(after).toHaveLength(1);
    expect(program.every(alive)).toBe(true);

    // The new page runs: it opens the folder a later start hands to the window.
    const folder = makePhotoFolder(join(profile.home, 'After'), { video: false, count: 3 });
    expect(await startAgain(profile, [folder])).toBe(0);
    await until('the new page to open the folder', () => roots(profile).includes(folder), 60_000);
    // And draws: the picture of the window is not of one colour.
    mkdirSync(join(SCREENSHOTS, 'page-watchdog'), { recursive: true });
    const shot = join(SCREENSHOTS, 'page-watchdog', 'light-reloaded.png');
    await until(
      'the window to draw the folder',
      async () => {
        await new Promise((r) => setTimeout(r, 500));
        grabWindow(rect, shot);
        return colours(shot) > 50;
      },
      30_000,
    );
  }, 150_000);
});

/** A public test picture that ends WebKit's web process whenever it is shown at full size. */
const ENDS_THE_PAGE = join(TEST_IMAGES, 'pillow/apng/syntax_num_frames_invalid.png');

describe.skipIf(!existsSync(ENDS_THE_PAGE))(
  'a picture that ends the page whenever it shows',
  () => {
    let profile: Profile;
    let app: Running;

    afterAll(async () => {
      await app?.stop().catch(() => undefined);
      if (profile) await removeProfile(profile);
    });

    // On a display of twice the density the grid's largest cells ask for full-size pictures, and
    // the page loaded again reopens the last folder in the grid: it would show the picture again.
    it('ends it twice at most: the page then comes back at the start page', async () => {
      profile = await makeProfile();
      seedPreferences(profile, { welcomed: true, theme: 'light', gridCellSize: 512 });
      const folder = makePhotoFolder(join(profile.home, 'Ends'), {
        video: false,
        count: 2,
        subfolder: '',
      });
      copyFileSync(ENDS_THE_PAGE, join(folder, '0_ends.png'));
      app = await launch(profile, { env: { GDK_SCALE: '2' } });
      await app.session.waitFor("return location.pathname === '/home'");
      expect(await app.session.execute('return window.devicePixelRatio')).toBe(2);
      const program = await app.programPids();
      const seen = new Set(webProcesses(program));
      expect(await startAgain(profile, [folder])).toBe(0);
      // Watched for longer than several rounds of ending, loading again and reopening take.
      const end = Date.now() + 45_000;
      while (Date.now() < end) {
        for (const pid of webProcesses(program)) seen.add(pid);
        await new Promise((r) => setTimeout(r, 200));
      }
      expect(program.every(alive)).toBe(true);
      const last = webProcesses(program);
      expect(last).toHaveLength(1);
      // The first page's process and the two that followed its endings; the last one lives on.
      expect(seen.size).toBe(3);
    }, 150_000);
  },
);
