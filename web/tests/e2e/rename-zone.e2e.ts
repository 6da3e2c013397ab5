// Magic Rename over two cameras in two zones, in the real program: a phone recording UTC+2 and
// a camera recording UTC-5, one group each, so the default zone goes to the group the folder
// lists first. The names the batch gives list the camera's photos first; the page must keep the
// zone it showed, offer nothing again, and, once the user picks another zone, rename each photo
// to the name its row shows.
import { afterAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, makeProfile, removeProfile, type Profile, type Running } from './harness';
import { keepScreenshot, photoTool, scriptDialogs, seedPreferences } from './equipment';
import { connectFolder, expectPage, openRename, pickOption, probes } from './rename-page';

const TEST = 'rename-zone';
const PHOTOS = 4;
const ZONE_LIST = '[data-testid=rename-options] select[aria-label="Time zone"]';

/** Two phone photos of 4 July (UTC+2) and two camera photos of 3 July (UTC-5), from 10:00. */
function makeFolder(folder: string): void {
  const photos = (...args: string[]) =>
    execFileSync(photoTool(), [folder, '--count', '2', '--gps', 'none', ...args]);
  photos('--start', '2024-07-04', '--make', 'Google', '--model', 'Pixel 8', '--offset', '+02:00');
  photos(
    ...['--prefix', 'P100', '--start', '2024-07-03'],
    ...['--make', 'Panasonic', '--model', 'DC-G9', '--offset', '-05:00'],
  );
}

// Paris is at UTC+2 in July: the phone's times stay, the camera's move by 7 hours. (In the
// order of the rows, which follow the new names.)
const IN_PARIS = {
  'P1000001.jpg': '2024-07-03 17.00.jpg',
  'P1000002.jpg': '2024-07-03 17.01.jpg',
  'IMG_0001.jpg': '2024-07-04 10.00.jpg',
  'IMG_0002.jpg': '2024-07-04 10.01.jpg',
};
// Chicago is at UTC-5 in July: from the names given in Paris time, the phone's move back 7 hours.
const IN_CHICAGO = {
  '2024-07-03 17.00.jpg': '2024-07-03 10.00.jpg',
  '2024-07-03 17.01.jpg': '2024-07-03 10.01.jpg',
  '2024-07-04 10.00.jpg': '2024-07-04 03.00.jpg',
  '2024-07-04 10.01.jpg': '2024-07-04 03.01.jpg',
};
const unchanged = (names: string[]) => Object.fromEntries(names.map((n) => [n, n]));
const sorted = (names: string[]) => [...names].sort();

describe('renaming photos of two zones, then in a zone picked by hand', () => {
  let profile: Profile | undefined;
  let app: Running | undefined;

  afterAll(async () => {
    await app?.stop();
    if (profile) await removeProfile(profile);
  });

  it('keeps the zone it showed, offers nothing again, and renames to what the rows show', async () => {
    profile = await makeProfile();
    const folder = join(profile.home, 'Pictures', 'Trip');
    makeFolder(folder);
    seedPreferences(profile, { welcomed: true, theme: 'light', sidebarOpen: true });
    const dialogs = scriptDialogs(profile);
    dialogs.answer(folder);
    app = await launch(profile);
    const s = app.session;
    await connectFolder(app, folder, PHOTOS);
    await openRename(app, folder, PHOTOS);

    // Nobody picked a zone: the default is the phone's, whose photos the folder lists first.
    await expectPage(app, probes.zone, 'Europe/Paris');
    await expectPage(app, probes.names, IN_PARIS);
    await expectPage(app, probes.footer, ['', ['Rename 4 Files', 'Close']]);
    const cards = await s.execute<unknown>(`return (${probes.cards})()`);
    const accents = await s.execute<unknown>(`return (${probes.accents})()`);
    await keepScreenshot(s, TEST, 'light', 'default');

    dialogs.answer(true);
    await s.click('[data-testid=rename-footer] button.btn-primary');
    await expect
      .poll(() => sorted(readdirSync(folder)), { timeout: 30_000, interval: 200 })
      .toEqual(sorted(Object.values(IN_PARIS)));

    // The folder now lists the camera's photos first: the zone, the cards and their colours
    // stay, every row shows the name it got, and nothing is offered again.
    await expectPage(app, probes.renamed, PHOTOS);
    await expectPage(app, probes.names, unchanged(Object.values(IN_PARIS)));
    await expectPage(app, probes.footer, ['4 files renamed', ['Rename 0 Files (off)', 'Close']]);
    await expectPage(app, probes.zone, 'Europe/Paris');
    // The rows now come the other way round: compared whatever the order of their keys.
    expect(await s.execute(`return (${probes.cards})()`)).toEqual(cards);
    expect(await s.execute(`return (${probes.accents})()`)).toEqual(accents);
    await keepScreenshot(s, TEST, 'light', 'renamed');

    // Picked by hand: every row's arrow names its new name, and the button gives exactly those.
    await pickOption(app, ZONE_LIST, 'America/Chicago');
    await expectPage(app, probes.names, IN_CHICAGO);
    await expectPage(app, probes.renamed, 0);
    await expectPage(app, probes.footer, ['4 files renamed', ['Rename 4 Files', 'Close']]);
    // Focus moved off the list: the window draws a focused list's entry picked by the driver late.
    await s.click('[data-testid=rename-options] h3');
    await keepScreenshot(s, TEST, 'light', 'picked');

    dialogs.answer(true);
    await s.click('[data-testid=rename-footer] button.btn-primary');
    await expect.poll(() => dialogs.recorded().length, { timeout: 20_000 }).toBe(3);
    expect(dialogs.recorded()[2]?.message).toBe(
      'This will rename 4 files on disk. This action cannot be undone.',
    );
    await expect
      .poll(() => sorted(readdirSync(folder)), { timeout: 30_000, interval: 200 })
      .toEqual(sorted(Object.values(IN_CHICAGO)));
    await expectPage(app, probes.names, unchanged(Object.values(IN_CHICAGO)));
    await expectPage(app, probes.footer, ['4 files renamed', ['Rename 0 Files (off)', 'Close']]);
    await expectPage(app, probes.zone, 'America/Chicago');
  });
});
