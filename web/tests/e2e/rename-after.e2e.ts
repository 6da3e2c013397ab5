// Magic Rename in the real program, and what the page shows after its own batch: one phone's
// photos on both sides of the spring change to summer time, renamed first on a search view
// (which they no longer match once renamed) and then in their folder, the zone confirmed first
// being the default of the second visit. Each photo keeps the hour it was taken at in Paris.
import { afterAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, type Profile, type Running } from './harness';
import { keepScreenshot, photoTool, scriptDialogs, seedPreferences } from './equipment';
import { connectFolder, expectPage, openRename, pickOption, probes } from './rename-page';

const TEST = 'rename-after';
const PHOTOS = 4;
const ZONE_LIST = '[data-testid=rename-options] select[aria-label="Time zone"]';

/** Two photos of 30 March (UTC+1) and two of 2 April (UTC+2), from 10:00, by one phone. */
function makeFolder(folder: string): void {
  const phone = ['--count', '2', '--gps', 'none', '--make', 'Google', '--model', 'Pixel 8'];
  execFileSync(photoTool(), [folder, ...phone, '--prefix', 'DSC_', '--start', '2024-03-30']);
  execFileSync(photoTool(), [folder, ...phone, '--start', '2024-04-02', '--offset', '+02:00']);
}

const WINTER = ['2024-03-30 10.00.jpg', '2024-03-30 10.01.jpg'];
const SUMMER = ['2024-04-02 10.00.jpg', '2024-04-02 10.01.jpg'];
const sorted = (names: string[]) => [...names].sort();
const unchanged = (names: string[]) => Object.fromEntries(names.map((n) => [n, n]));

describe('the rename page after its own batch', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  it('keeps the renamed rows of a search, then the current photo in its folder', async () => {
    profile = await makeProfile();
    const folder = join(profile.home, 'Pictures', 'Spring');
    makeFolder(folder);
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    const dialogs = scriptDialogs(profile);
    dialogs.answer(folder);
    app = await launch(profile);
    const s = app.session;
    await connectFolder(app, folder, PHOTOS);

    // A search for the winter photos, renamed into Paris: they no longer match it.
    await s.navigate(`korvo://localhost/browse?q=DSC_&scope=${encodeURIComponent(folder)}`);
    await s.waitFor("return document.querySelectorAll('[data-path]').length === 2");
    await s.click('button[aria-label="Rename view"]');
    await s.waitFor("return !!document.querySelector('[data-testid=photo-row]')");
    await pickOption(app, ZONE_LIST, 'Europe/Paris');
    await expectPage(app, probes.names, {
      'DSC_0001.jpg': WINTER[0],
      'DSC_0002.jpg': WINTER[1],
    });
    dialogs.answer(true);
    await s.click('[data-testid=rename-footer] button.btn-primary');
    await expect
      .poll(() => sorted(readdirSync(folder)), { timeout: 30_000, interval: 200 })
      .toEqual(sorted([...WINTER, 'IMG_0001.jpg', 'IMG_0002.jpg']));
    await expectPage(app, probes.footer, ['2 files renamed', ['Rename 0 Files (off)', 'Close']]);
    await expectPage(app, probes.names, unchanged(WINTER));
    await expectPage(app, probes.renamed, 2);
    expect(await s.execute(`return (${probes.empty})()`)).toBeNull();
    await keepScreenshot(s, TEST, 'light', 'search');

    // The folder, on a new visit: Paris is the default now, the winter photos are done, and
    // the summer ones keep their 10 o'clock.
    await openRename(app, folder, PHOTOS);
    await expectPage(app, probes.zone, 'Europe/Paris');
    await expectPage(app, probes.names, {
      [WINTER[0]!]: '(unchanged)',
      [WINTER[1]!]: '(unchanged)',
      'IMG_0001.jpg': SUMMER[0],
      'IMG_0002.jpg': SUMMER[1],
    });
    await expectPage(app, probes.footer, ['', ['Rename 2 Files', 'Close']]);
    await s.click('[data-testid=photo-row][data-path$="/IMG_0002.jpg"]');
    await expectPage(app, probes.current, ['IMG_0002.jpg', 'IMG_0002.jpg']);
    await keepScreenshot(s, TEST, 'light', 'folder');

    dialogs.answer(true);
    await s.click('[data-testid=rename-footer] button.btn-primary');
    await expect
      .poll(() => sorted(readdirSync(folder)), { timeout: 30_000, interval: 200 })
      .toEqual(sorted([...WINTER, ...SUMMER]));
    await expectPage(app, probes.footer, ['2 files renamed', ['Rename 0 Files (off)', 'Close']]);
    await expectPage(app, probes.names, {
      [WINTER[0]!]: '(unchanged)',
      [WINTER[1]!]: '(unchanged)',
      ...unchanged(SUMMER),
    });
    await expectPage(app, probes.current, [SUMMER[1], SUMMER[1]]);
    await keepScreenshot(s, TEST, 'light', 'folder-renamed');
  });
});
